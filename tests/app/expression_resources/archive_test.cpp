#include "app/expression_resources/archive.h"

#include "pack_builder.h"
#include "support/test_support.h"

namespace kestrin::app::expression_resources {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using testing::Compression;
using testing::PackBuilder;
using testing::TarEntry;

PackBuilder small_pack()
{
    PackBuilder pack(2);
    pack.add("e1", "previews/e1.webp", testing::bytes_of(100, 'a'));
    pack.add("e2", "previews/e2.webp", testing::bytes_of(50, 'b'));
    return pack;
}

std::vector<std::string> keys_of(PackFiles const& files)
{
    std::vector<std::string> keys;
    for (auto const& [key, bytes] : files)
        keys.push_back(key);
    return keys;
}

TEST(UnpackArchive, a_pack_comes_back_as_its_catalogue_and_files)
{
    auto pack = small_pack();
    auto unpacked = unpack_archive(testing::make_archive(testing::entries_of(pack.pack())));
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(unpacked->files, pack.pack());
    EXPECT_EQ(unpacked->catalog.expressions.size(), 2u);
    EXPECT_EQ(unpacked->catalog.version, "v1.2.3");
}

TEST(UnpackArchive, entry_paths_that_leave_the_pack_are_refused)
{
    for (std::string path : { "../x", "/x", "a/../b", "./a" }) {
        SCOPED_TRACE(path);
        auto entries = testing::entries_of(small_pack().pack());
        entries.push_back({ .path = path, .data = "x" });
        EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("资源包包含非法路径：" + path));
    }
}

TEST(UnpackArchive, inner_dot_components_stay_in_the_lookup_key)
{
    PackBuilder pack(2);
    pack.add("e1", "a/./b.webp", "bytes");
    auto unpacked = unpack_archive(testing::make_archive(testing::entries_of(pack.pack())));
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_THAT(keys_of(unpacked->files), ElementsAre("a/./b.webp", "desktop_catalog.json"));
}

TEST(UnpackArchive, links_directories_and_fifos_leave_no_trace)
{
    auto pack = small_pack();
    auto entries = testing::entries_of(pack.pack());
    entries.push_back({ .path = "dir", .type = TarEntry::Type::Directory });
    entries.push_back({ .path = "symlink.webp", .type = TarEntry::Type::Symlink, .link_target = "/etc/passwd" });
    entries.push_back({ .path = "hardlink.webp", .type = TarEntry::Type::Hardlink, .link_target = "previews/e1.webp" });
    entries.push_back({ .path = "fifo", .type = TarEntry::Type::Fifo });
    auto unpacked = unpack_archive(testing::make_archive(entries));
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(unpacked->files, pack.pack());
}

TEST(UnpackArchive, a_link_named_by_the_catalogue_fails_validation)
{
    for (auto type : { TarEntry::Type::Symlink, TarEntry::Type::Hardlink }) {
        auto pack = small_pack();
        pack.expression(1)["preview"] = "link.webp";
        auto files = pack.pack();
        files.erase("previews/e2.webp");
        auto entries = testing::entries_of(files);
        entries.push_back({ .path = "link.webp", .type = type, .link_target = "previews/e1.webp" });
        EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("缺少表情 e2 的预览文件"));
    }
}

TEST(UnpackArchive, the_same_key_twice_is_refused)
{
    for (std::string first : { "a/b", "a\\b" }) {
        auto entries = testing::entries_of(small_pack().pack());
        entries.push_back({ .path = first, .data = "1" });
        entries.push_back({ .path = "a/b", .data = "2" });
        EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("资源包过大或包含重复文件"));
    }
}

// Previews of up to 8 MiB whose lengths, with the catalogue's, add up to `total`.
PackFiles pack_of_total(std::uint64_t total)
{
    PackBuilder pack(2);
    std::size_t const count = 9;
    for (std::size_t index = 0; index < count; ++index)
        pack.add("e" + std::to_string(index), "p/e" + std::to_string(index) + ".webp", "");
    // The catalogue's length depends on the digests, which have a fixed length: measure it once.
    auto const catalogue_length = pack.catalog_text().size();
    auto remaining = total - catalogue_length;
    for (std::size_t index = 0; index < count; ++index) {
        auto length = std::min<std::uint64_t>(remaining, kMaxPreviewBytes);
        auto bytes = testing::bytes_of(length, static_cast<char>('a' + index));
        pack.expression(index)["preview_sha256"] = sha256_hex(bytes);
        pack.files()["p/e" + std::to_string(index) + ".webp"] = std::move(bytes);
        remaining -= length;
    }
    return pack.pack();
}

TEST(UnpackArchive, files_may_add_up_to_64_mib_and_not_one_byte_more)
{
    auto exact = pack_of_total(kMaxUnpackedBytes);
    std::uint64_t sum = 0;
    for (auto const& [key, bytes] : exact)
        sum += bytes.size();
    ASSERT_EQ(sum, kMaxUnpackedBytes);
    EXPECT_THAT(unpack_archive(testing::make_archive(testing::entries_of(exact))), IsOk());

    auto entries = testing::entries_of(exact);
    entries.push_back({ .path = "one-more", .data = "1" });
    EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("资源包过大或包含重复文件"));
}

TEST(UnpackArchive, a_small_archive_expanding_far_past_the_cap_is_refused)
{
    auto entries = testing::entries_of(small_pack().pack());
    entries.push_back({ .path = "zeros", .zero_size = 3 * kMaxUnpackedBytes });
    auto archive = testing::make_archive(entries);
    EXPECT_LT(archive.size(), 1u << 20);
    EXPECT_THAT(unpack_archive(archive), ErrorMessage("资源包过大或包含重复文件"));
}

TEST(UnpackArchive, only_gzip_compressed_tar_is_read)
{
    auto entries = testing::entries_of(small_pack().pack());
    EXPECT_THAT(unpack_archive(testing::make_archive(entries, Compression::None)), ErrorMessage(StartsWith("无法读取资源包条目：")));
    EXPECT_THAT(unpack_archive("PK\x03\x04 not an archive at all"), ErrorMessage(StartsWith("无法读取资源包条目：")));
    EXPECT_THAT(unpack_archive(""), ErrorMessage(StartsWith("无法读取资源包条目：")));
    auto archive = testing::make_archive(entries);
    EXPECT_THAT(unpack_archive(archive.substr(0, archive.size() / 2)), ErrorMessage(HasSubstr("：")));
}

TEST(UnpackArchive, only_one_gzip_layer_over_tar_is_read)
{
    auto entries = testing::entries_of(small_pack().pack());
    for (auto compression : { Compression::GzipTwice, Compression::Bzip2 }) {
        SCOPED_TRACE(static_cast<int>(compression));
        EXPECT_THAT(unpack_archive(testing::make_archive(entries, compression)), ErrorMessage(StartsWith("无法读取资源包条目：")));
    }
}

// Only "0" and the empty type are files; the tar reader would hand the others over as regular files.
TEST(UnpackArchive, entries_of_other_types_leave_no_trace)
{
    auto pack = small_pack();
    std::string const long_name = "extra/" + std::string(120, 'n') + ".webp";
    for (char flag : { '7', 'Z', 'S', 'M', 'N' }) {
        SCOPED_TRACE(flag);
        auto entries = testing::entries_of(pack.pack());
        entries.push_back({ .path = "extra.webp", .data = "not a file", .type_flag = flag });
        entries.push_back({ .path = long_name, .data = "named by a pax header", .type_flag = flag });
        auto unpacked = unpack_archive(testing::make_archive(entries));
        ASSERT_THAT(unpacked, IsOk());
        EXPECT_EQ(unpacked->files, pack.pack());
    }
}

TEST(UnpackArchive, a_preview_of_another_type_is_missing)
{
    auto files = small_pack().pack();
    auto entries = testing::entries_of(files);
    for (auto& entry : entries) {
        if (entry.path == "previews/e2.webp")
            entry.type_flag = '7';
    }
    EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("缺少表情 e2 的预览文件"));
}

TEST(UnpackArchive, old_style_files_and_long_names_are_read)
{
    PackBuilder pack(2);
    pack.add("e1", "previews/" + std::string(150, 'p') + ".webp", testing::bytes_of(700, 'a'));
    pack.add("e2", "previews/e2.webp", testing::bytes_of(1025, 'b'));
    auto entries = testing::entries_of(pack.pack());
    for (auto& entry : entries)
        entry.type_flag = '\0';
    entries.insert(entries.begin() + 1, { .path = "skipped", .data = std::string(513, 's'), .type_flag = '7' });
    auto unpacked = unpack_archive(testing::make_archive(entries));
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(unpacked->files, pack.pack());
}

TEST(UnpackArchive, the_number_of_entries_is_capped)
{
    auto pack = small_pack();
    auto entries = testing::entries_of(pack.pack());
    while (entries.size() < kMaxArchiveEntries)
        entries.push_back({ .path = "d" + std::to_string(entries.size()), .type = TarEntry::Type::Directory });
    auto unpacked = unpack_archive(testing::make_archive(entries));
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(unpacked->files, pack.pack());

    entries.push_back({ .path = "one-more", .type = TarEntry::Type::Directory });
    EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("资源包过大或包含重复文件"));
}

// Skipped data is never kept, but reading through it takes time: the decompressed stream has a limit of its own.
TEST(UnpackArchive, a_skipped_entry_expanding_far_past_the_cap_is_refused)
{
    auto entries = testing::entries_of(small_pack().pack());
    entries.push_back({ .path = "zeros", .zero_size = 3 * kMaxUnpackedBytes, .type_flag = '7' });
    auto archive = testing::make_archive(entries);
    EXPECT_LT(archive.size(), 1u << 20);
    EXPECT_THAT(unpack_archive(archive), ErrorMessage("资源包过大或包含重复文件"));
}

TEST(UnpackArchive, the_catalogue_must_be_there_and_readable)
{
    auto files = small_pack().pack();
    files.erase("desktop_catalog.json");
    std::vector<TarEntry> entries;
    for (auto const& [key, bytes] : files)
        entries.push_back({ .path = key, .data = bytes });
    EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("资源包缺少 desktop_catalog.json"));

    auto pack = small_pack();
    pack.expression(0).erase("device");
    EXPECT_THAT(unpack_archive(testing::make_archive(testing::entries_of(pack.pack()))),
        ErrorMessage(AllOf(StartsWith("资源目录格式错误："), HasSubstr("device"))));

    // A NUL byte is placed like every other syntax error: here the third byte of the second line.
    files = small_pack().pack();
    auto& catalog = files.at("desktop_catalog.json");
    catalog.insert(catalog.find('\n') + 3, 1, '\0');
    entries.clear();
    for (auto const& [key, bytes] : files)
        entries.push_back({ .path = key, .data = bytes });
    EXPECT_THAT(unpack_archive(testing::make_archive(entries)), ErrorMessage("资源目录格式错误：parse error at line 2, column 3: NUL byte"));
}

}
}
