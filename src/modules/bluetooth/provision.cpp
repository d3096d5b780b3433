#include "modules/bluetooth/provision.h"

#include "modules/bluetooth/operations.h"
#include "modules/bluetooth/step.h"
#include "shared/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace kestrin::modules::bluetooth {

using shared::json::OrderedJson;

void to_json(OrderedJson& json, BluetoothProvisionSettings const& settings)
{
    json = OrderedJson::object();
    json["ssid"] = settings.ssid;
    json["clearExisting"] = settings.clear_existing;
    json["scanTimeoutMs"] = settings.scan_timeout_ms;
    json["connectTimeoutMs"] = settings.connect_timeout_ms;
    json["responseTimeoutMs"] = settings.response_timeout_ms;
    json["statusTimeoutMs"] = settings.status_timeout_ms;
}

void to_json(OrderedJson& json, BluetoothProvisionResult const& result)
{
    json = OrderedJson::object();
    json["device"] = result.device.to_json();
    json["settings"] = result.settings;
    json["ack"] = result.ack ? result.ack->to_json() : OrderedJson(nullptr);
    json["status"] = result.status ? result.status->to_json() : OrderedJson(nullptr);
    json["rawMessages"] = result.raw_messages;
}

namespace commands {

namespace {

constexpr std::string_view kConnectFirst = "Connect Bluetooth before sending Wi-Fi information.";
// Bare codes: the page translates them.
constexpr std::string_view kConfigurationUnknown = "wifi_configuration_unknown";
constexpr std::string_view kStatusUnconfirmed = "wifi_status_unconfirmed";

Error failure(std::string_view text) { return Error::from_message(std::string(text)); }

std::uint64_t effective_milliseconds(std::optional<std::uint64_t> requested, Duration fallback)
{
    if (requested && *requested != 0)
        return *requested;
    return static_cast<std::uint64_t>(fallback.count());
}

// One request of the exchange: its command id and its encoded text.
struct PreparedRequest {
    std::string id;
    std::string encoded;
};

// Every request of the exchange, made before anything is written: a request that cannot be encoded (a name or
// password that is not UTF-8) must fail the provisioning before the robot's network is erased.
struct PreparedRequests {
    PreparedRequest query;
    PreparedRequest clear;
    PreparedRequest set;
};

ErrorOr<PreparedRequests> prepare_requests(ProvisioningPlan const& plan)
{
    PreparedRequests requests;
    requests.query.id = protocol_command_id("wifi-get");
    requests.query.encoded = TRY(encode_protocol_message(build_protocol_request(protocol::wifi_get, requests.query.id)));
    requests.clear.id = protocol_command_id("wifi-clear");
    requests.clear.encoded = TRY(encode_protocol_message(build_protocol_request(protocol::wifi_clear, requests.clear.id)));
    requests.set.id = protocol_command_id("wifi-set");
    requests.set.encoded = TRY(encode_protocol_message(build_wifi_set_payload(plan.ssid, plan.password, requests.set.id)));
    return requests;
}

// Asks whether the robot holds a network. True when it does.
Task<ErrorOr<bool>> query_configuration(BluetoothOperation operation, ActiveBluetoothConnection connection,
    std::shared_ptr<MessageChannel> receiver, PreparedRequest query, Duration response)
{
    // Replies to earlier requests must not answer this one.
    if (receiver) {
        while (receiver->try_pop()) { }
    }
    ReplyPredicate answers_query = [query_id = query.id](BluetoothProtocolSummary const& reply) {
        return classify_configuration_response(query_id, reply);
    };
    CO_TRY_ASSIGN(auto reply, co_await exchange_protocol_message(operation, connection, receiver, std::move(query.encoded), response, answers_query));
    log_provisioning(fmt::format("configuration query: response_received={} notifications={}", reply.has_value(), receiver != nullptr));
    if (!reply)
        co_return failure(kConfigurationUnknown);
    auto const presence = wifi_configuration_present(*reply);
    if (presence != WifiConfigurationPresence::Undetermined)
        co_return presence == WifiConfigurationPresence::Configured;
    co_return co_await wait_for_configuration_status(operation, receiver, response);
}

// Erases the robot's network; an unanswered clear is tolerated. The accepted reply's text, if any.
Task<ErrorOr<std::optional<std::string>>> clear_configuration(BluetoothOperation operation, ActiveBluetoothConnection connection,
    std::shared_ptr<MessageChannel> receiver, PreparedRequest clear, Duration response)
{
    ReplyPredicate acknowledges_clear = [clear_id = clear.id](BluetoothProtocolSummary const& reply) {
        return matches_wifi_clear_ack(clear_id, reply);
    };
    CO_TRY_ASSIGN(auto reply, co_await exchange_protocol_message(operation, connection, receiver, std::move(clear.encoded), response, acknowledges_clear));
    std::optional<std::string> raw;
    if (reply)
        raw = std::move(reply->raw);
    co_return raw;
}

}

Task<ErrorOr<bool>> wait_for_configuration_status(BluetoothOperation operation, std::shared_ptr<MessageChannel> receiver, Duration response)
{
    if (!receiver)
        co_return failure(kConfigurationUnknown);
    MessageHandler settles_configuration = [](BluetoothProtocolSummary const& reply) {
        if (reply.type != protocol::nack && reply.type != protocol::wifi_status)
            return MessageVerdict::pass();
        if (wifi_configuration_present(reply) == WifiConfigurationPresence::Undetermined)
            return MessageVerdict::fail(std::string(kConfigurationUnknown));
        return MessageVerdict::accept();
    };
    CO_TRY_ASSIGN(auto received, co_await await_protocol_message(operation, receiver, response, settles_configuration));
    if (received.kind != ReceivedMessage::Kind::Accepted)
        co_return failure(kConfigurationUnknown);
    co_return wifi_configuration_present(*received.summary) == WifiConfigurationPresence::Configured;
}

Task<ErrorOr<BluetoothProtocolSummary>> wait_for_final_wifi_status(
    BluetoothOperation operation, std::shared_ptr<MessageChannel> receiver, std::string set_id, Duration status)
{
    if (!receiver)
        co_return failure(kStatusUnconfirmed);
    MessageHandler ends_set = [set_id](BluetoothProtocolSummary const& reply) {
        if (reply.type == protocol::nack || wifi_status_can_answer_set_request(reply, set_id))
            return MessageVerdict::accept();
        return MessageVerdict::pass();
    };
    CO_TRY_ASSIGN(auto received, co_await await_protocol_message(operation, receiver, status, ends_set));
    if (received.kind != ReceivedMessage::Kind::Accepted)
        co_return failure(kStatusUnconfirmed);
    co_return std::move(*received.summary);
}

Task<ErrorOr<ProvisioningOutcome>> provision_wifi_over_ble(
    BluetoothOperation operation, ActiveBluetoothConnection connection, ProvisioningPlan plan)
{
    CO_TRY_ASSIGN(auto requests, prepare_requests(plan));
    CO_TRY_ASSIGN(auto receiver, co_await open_notification_channel(operation, connection));
    CO_TRY(check_cancelled(operation));
    ProvisioningOutcome outcome;

    if (plan.clear_existing) {
        CO_TRY_ASSIGN(bool configured, co_await query_configuration(operation, connection, receiver, std::move(requests.query), plan.response));
        log_provisioning(fmt::format("provisioning configuration checked: clear_existing={}", configured));
        outcome.clear_existing = configured;
        if (configured) {
            CO_TRY_ASSIGN(auto cleared, co_await clear_configuration(operation, connection, receiver, std::move(requests.clear), plan.response));
            if (cleared)
                outcome.raw_messages.push_back(std::move(*cleared));
        }
    }

    CO_TRY(check_cancelled(operation));
    auto const set_id = requests.set.id;
    ReplyPredicate answers_set = [set_id](BluetoothProtocolSummary const& reply) { return matches_wifi_set_response(set_id, reply); };
    CO_TRY_ASSIGN(auto ack, co_await exchange_protocol_message(operation, connection, receiver, std::move(requests.set.encoded), plan.response, answers_set));
    if (!ack)
        co_return failure("Kestrin did not acknowledge Wi-Fi credentials over Bluetooth.");
    outcome.raw_messages.push_back(ack->raw);
    CO_TRY(check_cancelled(operation));

    if (status_is_terminal(*ack) && wifi_status_is_relevant_after_set(*ack, set_id)) {
        outcome.status = *ack;
    } else {
        CO_TRY_ASSIGN(outcome.status, co_await wait_for_final_wifi_status(operation, receiver, set_id, plan.status));
    }
    if (outcome.status.type == protocol::nack)
        co_return failure(provisioning_nack_error(outcome.status.reason));
    if (wifi_status_is_failed_after_set(outcome.status, set_id))
        co_return failure(wifi_status_error(outcome.status, plan.ssid));
    outcome.ack = std::move(*ack);
    co_return outcome;
}

Task<ErrorOr<BluetoothProvisionResult>> bluetooth_provision_wifi(BluetoothState state, BluetoothProvisionRequest request)
{
    auto operation = state.begin_operation();
    auto const& timings = operation.timings();
    std::string ssid(shared::text::trim(request.ssid));
    if (ssid.empty())
        co_return failure("Wi-Fi SSID cannot be empty.");

    BluetoothProvisionSettings settings { ssid, false, effective_milliseconds(request.scan_timeout_ms, default_scan_duration),
        effective_milliseconds(request.connect_timeout_ms, default_connect_timeout),
        effective_milliseconds(request.response_timeout_ms, default_response_timeout),
        effective_milliseconds(request.status_timeout_ms, default_status_timeout) };
    ProvisioningPlan plan { ssid, std::move(request.password), request.clear_existing.value_or(true),
        effective_duration(request.response_timeout_ms, default_response_timeout),
        effective_duration(request.status_timeout_ms, default_status_timeout) };

    auto stored = co_await state.active_connection->take();
    if (!stored)
        co_return failure(kConnectFirst);
    auto connection = std::move(*stored);
    if (connection.device.id != request.device_id) {
        co_await disconnect_peripheral(connection.peripheral, timings.disconnect);
        co_return failure(kConnectFirst);
    }

    auto outcome = co_await provision_wifi_over_ble(operation, connection, std::move(plan));

    // The connection is spent whatever happened; a second provisioning needs a new connect.
    auto unsubscribe = [peripheral = connection.peripheral, characteristic = connection.characteristic] {
        return peripheral->unsubscribe(characteristic);
    };
    auto unsubscribed = co_await bounded_call(timings.unsubscribe, unsubscribe);
    (void)unsubscribed;
    co_await disconnect_peripheral(connection.peripheral, timings.disconnect);
    if (!outcome)
        co_return outcome.error();

    settings.clear_existing = outcome->clear_existing;
    auto& raw_messages = outcome->raw_messages;
    if (std::find(raw_messages.begin(), raw_messages.end(), outcome->status.raw) == raw_messages.end())
        raw_messages.push_back(outcome->status.raw);
    BluetoothProvisionResult result { std::move(connection.device), std::move(settings), std::move(outcome->ack),
        std::move(outcome->status), std::move(raw_messages) };
    co_return result;
}

}

}
