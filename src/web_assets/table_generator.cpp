// Build-time tool: turns a front-end distribution directory into the sources of an embedded asset table.
//
//   kestrin_web_asset_generator <distribution dir> <output dir> <symbol>
//
// writes into the output directory blob.bin (every file as one brotli stream, back to back), blob.S (pulls the
// blob into read-only data under <symbol>), table.cpp (the perfect-hash slots, the script hashes and
// embedded_web_asset_table()) and table.d (a depfile naming every file and directory read, so adding or
// changing a file rebuilds the table).

#include "web_assets/perfect_hash.h"
#include "web_assets/web_asset_table.h"

#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrin::ErrorOr;
using kestrin::Error;

// Quality 9 compresses the large binary assets within seconds; the window is fixed by what the table promises.
constexpr int kQuality = 9;
constexpr int kWindowBits = 22;

struct Asset {
    std::string key;
    std::string stored;
    std::string content_hash; // empty unless a script
};

ErrorOr<std::string> read_whole_file(fs::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return Error::from_message(fmt::format("cannot read {}", path.string()));
    std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad())
        return Error::from_message(fmt::format("cannot read {}", path.string()));
    return content;
}

ErrorOr<void> write_whole_file(fs::path const& path, std::string_view content)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    stream.close();
    if (!stream)
        return Error::from_message(fmt::format("cannot write {}", path.string()));
    return {};
}

// The streaming encoder always writes the configured window into the stream header; the one-shot call writes a
// smaller one for empty input.
ErrorOr<std::string> compress(std::string_view content)
{
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    if (!encoder)
        return Error::from_message("cannot create a brotli encoder");
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kQuality);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kWindowBits);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(std::min<std::size_t>(content.size(), UINT32_MAX)));

    std::string stored;
    auto const* next_in = reinterpret_cast<std::uint8_t const*>(content.data());
    std::size_t available_in = content.size();
    while (true) {
        std::size_t available_out = 0;
        if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, nullptr, nullptr))
            return Error::from_message("brotli compression failed");
        std::size_t size = 0;
        auto const* output = BrotliEncoderTakeOutput(encoder.get(), &size);
        stored.append(reinterpret_cast<char const*>(output), size);
        if (BrotliEncoderIsFinished(encoder.get()))
            return stored;
    }
}

// A C++ string literal holding exactly these bytes; octal escapes cannot run into a following digit.
std::string cpp_literal(std::string_view bytes)
{
    std::string literal = "\"";
    for (unsigned char byte : bytes) {
        if (byte == '"' || byte == '\\')
            literal += fmt::format("\\{}", static_cast<char>(byte));
        else if (byte >= 0x20 && byte < 0x7f)
            literal += static_cast<char>(byte);
        else
            literal += fmt::format("\\{:03o}", byte);
    }
    return literal + "\"";
}

std::string depfile_path(fs::path const& path)
{
    std::string escaped;
    for (char c : path.string()) {
        if (c == ' ' || c == '#' || c == '\\')
            escaped += '\\';
        if (c == '$')
            escaped += '$';
        escaped += c;
    }
    return escaped;
}

ErrorOr<int> generate(fs::path const& dist, fs::path const& output, std::string const& symbol)
{
    std::error_code error;
    if (!fs::is_directory(dist, error))
        return Error::from_message(fmt::format("the front-end distribution {} is not a directory", dist.string()));
    fs::create_directories(output, error);
    if (error)
        return Error::from_message(fmt::format("cannot create {}: {}", output.string(), error.message()));

    std::vector<fs::path> read_paths { dist };
    std::vector<std::pair<std::string, fs::path>> files;
    for (auto it = fs::recursive_directory_iterator(dist, error); !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory())
            read_paths.push_back(it->path());
        else if (it->is_regular_file())
            files.emplace_back("/" + it->path().lexically_relative(dist).generic_string(), it->path());
    }
    if (error)
        return Error::from_message(fmt::format("cannot list {}: {}", dist.string(), error.message()));
    std::ranges::sort(files);

    std::vector<Asset> assets;
    std::vector<std::string> keys;
    for (auto const& [key, path] : files) {
        auto content = TRY(read_whole_file(path));
        read_paths.push_back(path);
        Asset asset { key, TRY(compress(content)), {} };
        if (key.ends_with(".js"))
            asset.content_hash = kestrin::web_assets::script_hash(content);
        assets.push_back(std::move(asset));
        keys.push_back(key);
    }
    auto hash = TRY(kestrin::web_assets::build_perfect_hash(keys));

    std::vector<Asset const*> by_slot(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i)
        by_slot[hash.slot_of_key[i]] = &assets[i];

    std::string blob;
    std::string slots;
    for (auto const* asset : by_slot) {
        slots += fmt::format("    {{ {}, {}, {} }},\n", cpp_literal(asset->key), blob.size(), asset->stored.size());
        blob += asset->stored;
    }
    std::string displacements;
    for (auto displacement : hash.displacements)
        displacements += fmt::format("{}, ", displacement);
    std::string script_hashes;
    for (auto const& asset : assets) {
        if (!asset.content_hash.empty())
            script_hashes += fmt::format("    {{ HashKind::Script, {} }},\n", cpp_literal(asset.content_hash));
    }

    auto const blob_path = fs::absolute(output / "blob.bin");
    TRY(write_whole_file(blob_path, blob));

    std::string incbin_path;
    for (char c : blob_path.string()) {
        if (c == '"' || c == '\\')
            incbin_path += '\\';
        incbin_path += c;
    }
    TRY(write_whole_file(output / "blob.S", fmt::format(R"(    .section .rodata.{0},"a",@progbits
    .balign 16
    .globl {0}
    .hidden {0}
    .type {0}, @object
{0}:
    .incbin "{1}"
    .size {0}, . - {0}
    .section .note.GNU-stack,"",@progbits
)",
                                                   symbol, incbin_path)));

    std::string table = fmt::format(R"(// Generated by kestrin_web_asset_generator from {0}; do not edit.
#include "web_assets/embedded.h"

extern "C" char const {1}[];

namespace kestrin::web_assets {{

namespace {{

)",
        dist.string(), symbol);
    if (!slots.empty()) {
        table += fmt::format("constexpr AssetSlot kSlots[] = {{\n{}}};\n\n", slots);
        table += fmt::format("constexpr std::uint32_t kDisplacements[] = {{ {}}};\n\n", displacements);
    }
    if (!script_hashes.empty())
        table += fmt::format("constexpr CspHash kScriptHashes[] = {{\n{}}};\n\n", script_hashes);
    table += fmt::format(R"(}}

WebAssetTable embedded_web_asset_table()
{{
    return WebAssetTable {{
        {},
        {},
        {{}},
    }};
}}

}}
)",
        slots.empty() ? "AssetMap()" : fmt::format("AssetMap(std::string_view({}, {}), kSlots, kDisplacements)", symbol, blob.size()),
        script_hashes.empty() ? "{}" : "kScriptHashes");
    TRY(write_whole_file(output / "table.cpp", table));

    std::string depfile = depfile_path(fs::absolute(output / "table.cpp")) + ":";
    for (auto const& path : read_paths)
        depfile += " \\\n  " + depfile_path(fs::absolute(path));
    TRY(write_whole_file(output / "table.d", depfile + "\n"));
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <distribution dir> <output dir> <symbol>\n", argv[0]);
        return 2;
    }
    auto result = generate(argv[1], argv[2], argv[3]);
    if (!result) {
        std::fprintf(stderr, "[web-assets] %s\n", result.error().message.c_str());
        return 1;
    }
    return *result;
}
