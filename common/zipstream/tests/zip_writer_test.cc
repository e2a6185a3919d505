// Archives read back with libarchive, through both its streaming and its seeking reader.
#include "common/zipstream/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace tvl::zipstream {
namespace {

// For a folder only the name is used: Build passes neither data nor deflate to AddDir.
struct Item {
  std::string name, data;
  bool dir = false;
  bool deflate = true;
};

// Drives one ZipWriter over all items in order and returns the whole archive. Counting sink calls
// lets a test tell streaming from one final write.
std::string Build(const std::vector<Item>& items, size_t* sink_calls = nullptr) {
  std::string out;
  ZipWriter w([&](std::string_view b) {
    out.append(b);
    if (sink_calls) ++*sink_calls;
    return Ok();
  });
  for (const auto& it : items) {
    if (it.dir) {
      EXPECT_TRUE(w.AddDir(it.name, 1700000000000));
      continue;
    }
    // Each file starts its own position, which the reader advances. With AddFile's 65536-byte
    // buffer, 300000 bytes arrive as four full reads and one of 37856, then 0 ends the entry.
    size_t pos = 0;
    EXPECT_TRUE(w.AddFile(it.name, 1700000000000, 0644, it.deflate, [&](std::span<char> b) -> Result<size_t> {
      size_t n = std::min(b.size(), it.data.size() - pos);
      std::memcpy(b.data(), it.data.data() + pos, n);
      pos += n;
      return n;
    }));
  }
  EXPECT_TRUE(w.Close());
  return out;
}

// The streamable reader works from local headers and data descriptors, the seekable one from the
// central directory, so both halves of the format are checked. Entries sharing a name would
// collapse into one map key.
std::map<std::string, std::string> ReadBack(const std::string& zip, bool seekable) {
  std::map<std::string, std::string> got;
  ::setlocale(LC_CTYPE, "C.UTF-8");  // names are UTF-8
  archive* a = archive_read_new();
  if (seekable) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_format_zip_streamable(a);
  }
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    // Signed, because a read error is negative; it ends the loop just as 0 does, and the check
    // below tells them apart.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    EXPECT_GE(n, 0) << archive_error_string(a);
    got[archive_entry_pathname(e)] = data;
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return got;
}

TEST(ZipWriterTest, TreeReadsBackEqual) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::vector<Item> items = {{"Photos/", "", true},          {"Photos/a.jpg", std::string(5000, 'j'), false, false},
                             {"Photos/notes.txt", big},      {"Photos/empty", ""},
                             {"Photos/照片 1.txt", "中文"},  {"Photos/sub", "", true}};
  size_t calls = 0;
  std::string zip = Build(items, &calls);
  EXPECT_GT(calls, 1u);  // streamed, not written at once
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable ? "seekable" : "streamable");
    auto got = ReadBack(zip, seekable);
    ASSERT_EQ(got.size(), items.size());
    for (const auto& it : items) {
      // The writer adds the missing slash, so "Photos/sub" is looked up as "Photos/sub/".
      std::string name = it.dir && !it.name.ends_with("/") ? it.name + "/" : it.name;
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got[name], it.data) << name;
    }
  }
  EXPECT_LT(zip.size(), big.size() / 2);  // the text was deflated
}

TEST(ZipWriterTest, SinkAndReaderErrorsStopTheArchive) {
  int n = 0;
  // Each header is 30 bytes plus a 43-byte name, 73 in all, which exceeds the 64-byte buffer and
  // reaches the sink directly. The first folder therefore succeeds and the second gets the error.
  ZipWriter w([&](std::string_view) { return ++n > 1 ? Status(Err("client went away")) : Ok(); }, 64);
  Status s = Ok();
  for (int i = 0; i < 10 && s; ++i) s = w.AddDir("d" + std::to_string(i) + "/" + std::string(40, 'x'), 0);
  EXPECT_EQ(s.error().msg, "client went away");
  ZipWriter w2([](std::string_view) { return Ok(); });
  auto r = w2.AddFile("f", 0, 0644, true, [](std::span<char>) -> Result<size_t> { return Err("read failed"); });
  EXPECT_EQ(r.error().msg, "read failed");
}

TEST(ZipWriterTest, CompressedFormats) {
  // Case is ignored and just the last extension counts, so "c.jpg.txt" is not taken as compressed.
  for (auto* n : {"a.JPG", "b.mp4", "c.zip", "d.docx"}) EXPECT_TRUE(IsCompressedFormat(n)) << n;
  for (auto* n : {"a.txt", "b", "c.jpg.txt", "d.bmp"}) EXPECT_FALSE(IsCompressedFormat(n)) << n;
}

}  // namespace
}  // namespace tvl::zipstream
