#include "platform/serial/fake_enumerator.h"

namespace kestrin::platform::serial {

ErrorOr<std::vector<SerialPortEntry>> FakeSerialEnumerator::list() const { return m_answer; }

}
