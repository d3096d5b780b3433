// The device identity against outside references: RFC 8032's vector, OpenSSL's PEM readers, sha256sum.

#include "modules/openclaw/identity.h"

#include "shared/crypto.h"
#include "shared/text.h"
#include "shell/testing/fake_app.h"
#include "support_openclaw/openclaw_fixture.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

namespace kestrin::modules::openclaw {
namespace {

using namespace kestrin::testing;
using ::testing::HasSubstr;
using ::testing::Not;

std::string unhex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    return bytes;
}

template<std::size_t N>
std::string hex(std::array<std::uint8_t, N> const& bytes)
{
    return shared::crypto::hex_lower(std::string_view(reinterpret_cast<char const*>(bytes.data()), N));
}

shared::crypto::Ed25519Seed seed_from_hex(std::string_view text)
{
    shared::crypto::Ed25519Seed seed {};
    auto bytes = unhex(text);
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

std::string run_shell(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && ::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    if (pipe)
        ::pclose(pipe);
    return output;
}

unsigned file_mode(std::filesystem::path const& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(DeviceIdentity, matches_the_rfc_8032_test_vector)
{
    auto seed = seed_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto identity = device_identity_from_seed(seed);
    ASSERT_THAT(identity, IsOk());
    EXPECT_EQ(hex(identity->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto signature = sign_with_identity(*identity, "");
    ASSERT_THAT(signature, IsOk());
    EXPECT_EQ(hex(*signature),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

class IdentityFiles : public ::testing::Test {
protected:
    OpenClawInstall install;
    GatewayHost host = install.host();
    std::filesystem::path path = device_identity_path(host);

    Json stored() const { return Json::parse(read_file(path)); }
};

TEST_F(IdentityFiles, a_new_identity_reads_back_through_openssl_and_sha256sum)
{
    auto identity = load_or_create_device_identity(host);
    ASSERT_THAT(identity, IsOk());
    EXPECT_EQ(path, install.gateway_home() / "kestrin-desktop" / "identity" / "device.json");
    auto record = stored();
    EXPECT_EQ(record["deviceId"], identity->device_id);

    auto private_pem = record["privateKeyPem"].get<std::string>();
    auto public_pem = record["publicKeyPem"].get<std::string>();
    EXPECT_EQ(private_pem.size(), std::string("-----BEGIN PRIVATE KEY-----\n").size() + 65 + std::string("-----END PRIVATE KEY-----\n").size());
    BIO* private_bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
    EVP_PKEY* private_key = PEM_read_bio_PrivateKey(private_bio, nullptr, nullptr, nullptr);
    BIO* public_bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
    EVP_PKEY* public_key = PEM_read_bio_PUBKEY(public_bio, nullptr, nullptr, nullptr);
    ASSERT_NE(private_key, nullptr);
    ASSERT_NE(public_key, nullptr);
    std::array<std::uint8_t, 32> raw_seed {}, raw_public {};
    std::size_t length = 32;
    EVP_PKEY_get_raw_private_key(private_key, raw_seed.data(), &length);
    length = 32;
    EVP_PKEY_get_raw_public_key(public_key, raw_public.data(), &length);
    EXPECT_EQ(raw_seed, identity->seed);
    EXPECT_EQ(raw_public, identity->public_key);
    EVP_PKEY_free(private_key);
    EVP_PKEY_free(public_key);
    BIO_free(private_bio);
    BIO_free(public_bio);

    auto raw = install.home() / "public.raw";
    write_file(raw, std::string(reinterpret_cast<char const*>(raw_public.data()), 32));
    EXPECT_EQ(run_shell("sha256sum " + raw.string() + " | cut -c1-64"), identity->device_id + "\n");

    auto again = load_or_create_device_identity(host);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->device_id, identity->device_id);
    EXPECT_EQ(file_mode(path), 0600u);
}

struct FileCase {
    std::string name;
    // Turns a valid record (and its text) into the case's file text.
    std::function<std::string(Json record, OpenClawInstall&)> make;
    bool keeps_identity;
};

std::string relabelled(std::string pem, std::string_view label)
{
    auto body_start = pem.find('\n') + 1;
    auto body_end = pem.find("-----END");
    return fmt::format("-----BEGIN {}-----\r\n\r\n   {}\r\n-----END {}-----\r\n", label, pem.substr(body_start, body_end - body_start - 1), label);
}

TEST_F(IdentityFiles, each_kind_of_file_is_kept_repaired_or_replaced)
{
    OpenClawInstall other_install;
    auto other = load_or_create_device_identity(other_install.host());
    ASSERT_THAT(other, IsOk());
    auto other_public = Json::parse(read_file(device_identity_path(other_install.host())))["publicKeyPem"];

    std::vector<FileCase> cases {
        { "version 2", [](Json r, auto&) { r["version"] = 2; return r.dump(2); }, false },
        { "version 256", [](Json r, auto&) { r["version"] = 256; return r.dump(2); }, false },
        { "missing createdAtMs", [](Json r, auto&) { r.erase("createdAtMs"); return r.dump(2); }, false },
        { "repeated key", [](Json r, auto&) { auto text = r.dump(2); return text.insert(1, "\n  \"version\": 1,"); }, false },
        { "another pair's public key", [&](Json r, auto&) { r["publicKeyPem"] = other_public; return r.dump(2); }, false },
        { "bad base64", [](Json r, auto&) { r["privateKeyPem"] = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI!==\n-----END PRIVATE KEY-----\n"; return r.dump(2); }, false },
        { "not json", [](Json, auto&) { return std::string("{not json"); }, false },
        { "crlf indented relabelled pem", [](Json r, auto&) {
             r["publicKeyPem"] = relabelled(r["publicKeyPem"].get<std::string>(), "SOMETHING");
             r["privateKeyPem"] = relabelled(r["privateKeyPem"].get<std::string>(), "ELSE");
             return r.dump(2); }, true },
        { "extra key", [](Json r, auto&) { r["extra"] = true; return r.dump(2); }, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(path.parent_path());
        auto original = load_or_create_device_identity(host);
        ASSERT_THAT(original, IsOk());
        auto record = stored();
        write_file(path, test.make(record, install), 0644);

        auto loaded = load_or_create_device_identity(host);
        ASSERT_THAT(loaded, IsOk());
        if (test.keeps_identity) {
            EXPECT_EQ(loaded->device_id, original->device_id);
        } else {
            EXPECT_NE(loaded->device_id, original->device_id);
            EXPECT_EQ(stored()["deviceId"], loaded->device_id);
        }
        EXPECT_EQ(file_mode(path), test.keeps_identity ? 0644u : 0600u);
    }
}

TEST_F(IdentityFiles, an_upper_case_device_id_is_repaired_keeping_keys_and_time_under_umask_zero)
{
    ASSERT_THAT(load_or_create_device_identity(host), IsOk());
    auto record = stored();
    auto upper = record["deviceId"].get<std::string>();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    record["deviceId"] = upper;
    record["createdAtMs"] = 1234;
    write_file(path, record.dump(2), 0644);

    auto old_mask = ::umask(0);
    auto loaded = load_or_create_device_identity(host);
    ::umask(old_mask);
    ASSERT_THAT(loaded, IsOk());
    auto repaired = stored();
    EXPECT_EQ(repaired["deviceId"], shared::text::ascii_lower(upper));
    EXPECT_EQ(repaired["publicKeyPem"], record["publicKeyPem"]);
    EXPECT_EQ(repaired["privateKeyPem"], record["privateKeyPem"]);
    EXPECT_EQ(repaired["createdAtMs"], 1234);
    auto expected = OrderedJson::object();
    for (auto key : { "version", "deviceId", "publicKeyPem", "privateKeyPem", "createdAtMs" })
        expected[key] = repaired[key];
    EXPECT_EQ(read_file(path), expected.dump(2) + "\n");
    EXPECT_EQ(file_mode(path), 0600u);
    for (auto const& entry : std::filesystem::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().filename(), "device.json");
}

TEST_F(IdentityFiles, status_reads_without_writing)
{
    auto status = device_identity_status(host);
    EXPECT_FALSE(status.exists);
    EXPECT_FALSE(status.device_id);
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    EXPECT_EQ(OrderedJson(status).dump(), fmt::format(R"({{"stateDir":"{0}","kestrinStateDir":"{0}/kestrin-desktop","identityPath":"{1}","exists":false}})",
                                              install.gateway_home().string(), path.string()));

    write_file(path, "not json");
    status = device_identity_status(host);
    EXPECT_TRUE(status.exists);
    EXPECT_FALSE(status.device_id);

    std::string odd = R"({"version": 9, "deviceId": "abc", "publicKeyPem": "", "privateKeyPem": "", "createdAtMs": 7})";
    write_file(path, odd);
    status = device_identity_status(host);
    EXPECT_EQ(status.device_id, "abc");
    EXPECT_EQ(status.created_at_ms, 7u);
    EXPECT_EQ(read_file(path), odd);
}

TEST_F(IdentityFiles, prepare_fails_below_a_regular_file_and_recreates_on_request)
{
    shell::testing::FakeApp app;
    write_file(install.home() / "plain", "x");
    install.environment->set("OPENCLAW_STATE_DIR", (install.home() / "plain" / "state").string());
    auto failed = prepare_device_identity(app, install.host(), false);
    EXPECT_THAT(failed, ErrorMessage(::testing::StartsWith("Failed to create device identity directory: ")));

    install.environment->unset("OPENCLAW_STATE_DIR");
    auto first = prepare_device_identity(app, install.host(), false);
    ASSERT_THAT(first, IsOk());
    auto second = prepare_device_identity(app, install.host(), true);
    ASSERT_THAT(second, IsOk());
    EXPECT_NE(first->device_id, second->device_id);

    auto private_pem = stored()["privateKeyPem"].get<std::string>();
    auto body = private_pem.substr(private_pem.find('\n') + 1, 64);
    for (auto const& event : app.events()) {
        EXPECT_EQ(event.name, "openclaw-chat-debug");
        EXPECT_THAT(event.payload, Not(HasSubstr(body)));
        EXPECT_THAT(event.payload, HasSubstr(R"("scope":"identity")"));
    }
    EXPECT_THAT(app.events().back().payload, HasSubstr("Device identity ready: " + *second->device_id));
}

}
}
