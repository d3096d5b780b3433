#pragma once
// A serial enumerator for tests: answers with the entries (or the failure) it was given.

#include "platform/serial/serial_enumerator.h"

namespace kestrin::platform::serial {

class FakeSerialEnumerator final : public SerialEnumerator {
public:
    explicit FakeSerialEnumerator(ErrorOr<std::vector<SerialPortEntry>> answer)
        : m_answer(std::move(answer))
    {
    }
    ErrorOr<std::vector<SerialPortEntry>> list() const override;

private:
    ErrorOr<std::vector<SerialPortEntry>> m_answer;
};

}
