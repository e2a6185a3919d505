/*
 * Tests the multipart readers from the simple to the composed. Form::Parse is checked first
 * against bodies written out by hand; it then serves as the reference for StreamParser, whose
 * parts must equal its parts wherever the body is cut. SpooledForm is driven through a real
 * StreamParser in a fresh directory, so its files can be counted while the form lives and after it
 * is gone. Body adds the framing around parts that the tests or small helpers write.
 */
#include "common/multipart/multipart.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"

namespace tvl::multipart {
namespace {

// The boundary itself begins with four dashes, so with the leading "--" a boundary line in a body
// has six.
const std::string kType = "multipart/form-data; boundary=----b0";

std::string Body(const std::vector<std::string>& parts, const std::string& tail = "------b0--\r\n") {
  std::string out;
  // Each string in parts is a header block, its blank line and the data. The "\r\n" after it
  // belongs to the next delimiter, so {"\r\ndata"} gives a part without headers that holds "data",
  // and an empty list gives the tail alone.
  for (const auto& p : parts) out += "------b0\r\n" + p + "\r\n";
  return out + tail;
}

TEST(MultipartForm, FilesAndFieldsByName) {
  const std::string binary("\x00\r\n--\xff\r\n------b", 13);
  auto form = Form::Parse(kType, Body({
                                     "Content-Disposition: form-data; name=\"note\"\r\n\r\nhello",
                                     "Content-Disposition: form-data; name=\"config\"; filename=\"board.yaml\"\r\n"
                                     "Content-Type: application/x-yaml\r\n\r\nmain-board:\n  name: x\n",
                                     "content-disposition: form-data; filename=\"a \\\"q\\\".png\"; name=logo\r\n\r\n" + binary,
                                     "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n",
                                 }));
  ASSERT_TRUE(form) << form.error().msg;
  ASSERT_EQ(form->Parts().size(), 4u);
  EXPECT_EQ(form->File("note"), nullptr) << "a field is no file";
  ASSERT_NE(form->Get("note"), nullptr);
  EXPECT_EQ(form->Get("note")->data, "hello");
  const Part* cfg = form->File("config");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->filename, "board.yaml");
  EXPECT_EQ(cfg->content_type, "application/x-yaml");
  EXPECT_EQ(cfg->data, "main-board:\n  name: x\n");
  const Part* logo = form->File("logo");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->filename, "a \"q\".png");
  EXPECT_EQ(logo->data, binary) << "bytes that look like a boundary but are not one stay";
  const Part* empty = form->File("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->data.empty());

  // The parts stay valid in a moved form.
  Form moved = std::move(*form);
  EXPECT_EQ(moved.File("config")->data, "main-board:\n  name: x\n");
}

TEST(MultipartForm, PreambleQuotedBoundaryAndCaseOfTheType) {
  auto form = Form::Parse("Multipart/Form-Data; charset=utf-8; boundary=\"x y\"",
                          "ignored preamble\r\n--x y\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--x y--");
  ASSERT_TRUE(form) << form.error().msg;
  EXPECT_EQ(form->Get("a")->data, "1");
}

TEST(MultipartForm, MalformedBodiesAreRefused) {
  struct Case {
    std::string name, type, body;
  } cases[] = {
      {"not multipart", "application/json", "{}"},
      {"no boundary", "multipart/form-data", Body({"Content-Disposition: form-data; name=a\r\n\r\n1"})},
      {"boundary never seen", kType, "just text"},
      {"no closing boundary", kType, "------b0\r\nContent-Disposition: form-data; name=a\r\n\r\n1"},
      {"header block not ended", kType, "------b0\r\nContent-Disposition: form-data; name=a"},
      {"header without colon", kType, Body({"Content-Disposition form-data\r\n\r\n1"})},
      {"junk after the boundary", kType, "------b0junk\r\n\r\n1\r\n------b0--"},
  };
  for (const auto& c : cases) {
    // Just the refusal is checked, not which message comes. The first two cases fail in
    // FormBoundary before the body is looked at, the others while the body is walked.
    EXPECT_FALSE(Form::Parse(c.type, c.body)) << c.name;
  }
}

// ---------------------------------------------------------------- streamed

// A part as the streamed parser gave it, or as the whole-body parser found it.
struct Seen {
  // The data is copied, since the views a data callback gets do not outlast the call. Results of
  // both parsers are brought into this shape so that == compares them whole.
  std::string name, filename, content_type, data;
  bool has_filename = false;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.name << "|" << s.filename << "|" << s.has_filename << "|" << s.content_type << "|"
            << s.data.size() << " bytes}";
}

// Parts of a streamed parse, every callback checked to come in its order.
struct Collector {
  // The callbacks capture this, so the Collector has to stay where it is and outlive the parser.
  // Their checks record a failure without ending the parse; only the returned Status could do
  // that.
  std::vector<Seen> parts;
  bool open = false;
  uint64_t data_bytes = 0;
  StreamParser::Callbacks Callbacks() {
    StreamParser::Callbacks cb;
    cb.begin = [this](const Part& p) -> Status {
      EXPECT_FALSE(open) << "a part begins inside another";
      EXPECT_TRUE(p.data.empty());
      open = true;
      parts.push_back({p.name, p.filename, p.content_type, "", p.has_filename});
      return Ok();
    };
    cb.data = [this](std::string_view b) -> Status {
      EXPECT_TRUE(open) << "data outside a part";
      EXPECT_FALSE(b.empty()) << "no empty data calls";
      if (!parts.empty()) parts.back().data.append(b);
      data_bytes += b.size();
      return Ok();
    };
    cb.end = [this]() -> Status {
      EXPECT_TRUE(open) << "an end without its begin";
      open = false;
      return Ok();
    };
    return cb;
  }
};

// The parts a streamed parse gives when the body arrives cut at `cuts`; nothing on an error.
std::optional<std::vector<Seen>> Streamed(const std::string& type, std::string_view body,
                                          const std::vector<size_t>& cuts, StreamParser::Limits limits = {}) {
  Collector c;
  auto p = StreamParser::Make(type, c.Callbacks(), limits);
  // Errors from Make, Write and Finish all give nullopt, the answer Whole gives for a refused
  // body, so the two results can be compared directly.
  if (!p) return std::nullopt;
  size_t at = 0;
  // The cuts must not go down, since cut - at would wrap around. A cut at 0 or a repeated one
  // gives an empty Write, which the parser accepts.
  for (size_t cut : cuts) {
    if (!p->Write(body.substr(at, cut - at))) return std::nullopt;
    at = cut;
  }
  if (!p->Write(body.substr(at)) || !p->Finish()) return std::nullopt;
  EXPECT_FALSE(c.open) << "the last part was ended";
  return c.parts;
}

std::optional<std::vector<Seen>> Whole(const std::string& type, const std::string& body) {
  auto form = Form::Parse(type, body);
  if (!form) return std::nullopt;
  std::vector<Seen> out;
  for (const auto& p : form->Parts()) {
    out.push_back({p.name, p.filename, p.content_type, std::string(p.data), p.has_filename});
  }
  return out;
}

// Ends with the blank line, so a test appends the contents directly. The header block as the
// parser measures it is kFile.size() - 4, without the final "\r\n\r\n".
const std::string kFile = "Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n";

// The wanted result comes from Whole, so a body that one parser takes and the other refuses shows
// up as well as a difference in the parts. The case with the quoted boundary has "--x y" in
// mid-line and a line "--x" in its preamble, neither of which is a boundary, and puts padding
// after the real one.
TEST(MultipartStream, TakesWhatTheWholeBodyParserTakesAtEveryCut) {
  const std::string binary("\x00\r\n--\xff\r\n------b\r\n------b1\r\r\n-", 33);
  struct Case {
    std::string name, type, body;
  } cases[] = {
      {"one part", kType, Body({kFile + "hello"})},
      {"several parts",
       kType,
       Body({"Content-Disposition: form-data; name=\"note\"\r\n\r\nhi", kFile + binary,
             "content-disposition: form-data; filename=\"a \\\"q\\\".png\"; name=logo\r\n\r\nPNG",
             "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"})},
      {"a field without a file", kType, Body({"Content-Disposition: form-data; name=\"a\"\r\n\r\n1"})},
      {"line ends inside the data", kType, Body({kFile + "\r\n\r\na\r\nb\r\n\r\n"})},
      {"a part without headers", kType, Body({"\r\ndata"})},
      {"quoted boundary, preamble", "Multipart/Form-Data; charset=utf-8; boundary=\"x y\"",
       "preamble --x y\r\n--x\r\n--x y \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--x y--"},
      {"unquoted boundary, epilogue", "multipart/form-data; boundary=b1",
       "--b1\r\n" + kFile + "x\r\n--b1--\r\nepilogue --b1\r\n"},
      {"no parts", kType, "------b0--"},
      // Refused by both.
      {"missing final boundary", kType, "------b0\r\n" + kFile + "1234"},
      {"final boundary cut short", kType, "------b0\r\n" + kFile + "1234\r\n------b0-"},
      {"boundary never seen", kType, "just text"},
      {"header block not ended", kType, "------b0\r\nContent-Disposition: form-data; name=a"},
      {"header without colon", kType, Body({"Content-Disposition form-data\r\n\r\n1"})},
      {"junk after the boundary", kType, "------b0junk\r\n\r\n1\r\n------b0--"},
      {"a lone CR after the boundary", kType, "------b0\r" + kFile + "1\r\n------b0--"},
      {"not multipart", "application/json", "{}"},
      {"no boundary", "multipart/form-data", Body({"Content-Disposition: form-data; name=a\r\n\r\n1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Whole(c.type, c.body);
    EXPECT_EQ(Streamed(c.type, c.body, {}), want) << "in one piece";
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      // The cuts run from 0 to the full size, so each delimiter, line end and header block is
      // split at each of its bytes. ASSERT stops at the first bad cut instead of reporting them
      // all.
      ASSERT_EQ(Streamed(c.type, c.body, {cut}), want) << "cut at " << cut;
    }
    std::vector<size_t> every(c.body.size());
    // For three bytes the cuts are 0, 1 and 2: an empty Write, then one byte each, the last by the
    // Write after the loop in Streamed.
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    EXPECT_EQ(Streamed(c.type, c.body, every), want) << "a byte at a time";
  }
  // Two refusals also compare equal, so this makes sure that the body with the binary contents is
  // really parsed.
  EXPECT_TRUE(Whole(kType, Body({kFile + binary}))) << "the table holds forms that are taken";
}

TEST(MultipartStream, LimitsEndTheReadingBeforeAByteGoesPast) {
  // The part limit holds for each part on its own: 100 bytes and then 10 pass with a limit of 100,
  // because part_bytes_ starts again. A limit of 99 refuses the first part.
  const std::string body = Body({kFile + std::string(100, 'a'), kFile + std::string(10, 'b')});
  // The body limit also counts the line end after the closing boundary, so one byte less than the
  // whole body fails although the form is complete by then.
  struct Case {
    std::string name;
    StreamParser::Limits limits;
    bool ok;
  } cases[] = {
      {"part at its limit", {.part = 100}, true},
      {"part over its limit", {.part = 99}, false},
      {"body at its limit", {.body = body.size()}, true},
      {"body over its limit", {.body = body.size() - 1}, false},
      {"header block at its limit", {.header_block = kFile.size() - 4}, true},
      {"header block over its limit", {.header_block = kFile.size() - 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t(1), size_t(7), body.size()}) {
      Collector col;
      auto p = StreamParser::Make(kType, col.Callbacks(), c.limits);
      ASSERT_TRUE(p);
      Status st = Ok();
      for (size_t at = 0; at < body.size() && st; at += piece) st = p->Write(std::string_view(body).substr(at, piece));
      if (st) st = p->Finish();
      EXPECT_EQ(bool(st), c.ok) << "pieces of " << piece;
      for (const auto& part : col.parts) {
        EXPECT_LE(part.data.size(), c.limits.part);
      }
      if (!c.ok) {
        EXPECT_FALSE(p->Write("more")) << "the error stays";
      }
    }
  }
}

TEST(MultipartStream, ACallbackErrorEndsTheReading) {
  StreamParser::Callbacks cb;
  int data_calls = 0;
  cb.data = [&](std::string_view) -> Status {
    ++data_calls;
    return Err("disk full");
  };
  auto p = StreamParser::Make(kType, cb);
  ASSERT_TRUE(p);
  auto st = p->Write(Body({kFile + "abc", kFile + "def"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "disk full");
  // Both parts are in the same Write, yet the second never reaches the callback, because Run
  // returns at the first error.
  EXPECT_EQ(data_calls, 1);
  EXPECT_FALSE(p->Finish());
}

// ---------------------------------------------------------------- spooled

class SpooledFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be an array that can be
    // changed.
    char tmpl[] = "/tmp/tvl-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Names that begin with a dot count as well, so the temporary ".up-" files are seen.
  size_t Entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  // Feeds the form as a request would: the first failing Write ends the reading, and the parser is
  // gone on return while the form keeps what it received. piece must be above zero, or the loop
  // never ends.
  Status Receive(SpooledForm& form, std::string_view body, size_t piece) {
    auto p = StreamParser::Make(kType, form.Callbacks());
    if (!p) return std::unexpected(p.error());
    for (size_t at = 0; at < body.size(); at += piece) {
      if (auto st = p->Write(body.substr(at, piece)); !st) return st;
    }
    return p->Finish();
  }
  std::string dir_;
};

std::string FilePart(const std::string& name, const std::string& data) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name + ".bin\"\r\n\r\n" + data;
}
std::string FieldPart(const std::string& name, const std::string& data) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + data;
}

TEST_F(SpooledFormTest, ListedFilesGoToFilesListedFieldsStayOthersArePassed) {
  std::string big;
  // Every line is followed by the delimiter without its last character, so the parser keeps
  // meeting starts that lead nowhere. At over 3 MiB, with pieces of 1 MiB, the part spans several
  // Writes.
  for (int i = 0; big.size() < (3u << 20) + 5; ++i) big += "line " + std::to_string(i) + "\r\n------b";
  const std::string body = Body({FieldPart("note", "hello"), FilePart("skip", "not kept"), FilePart("pkg", big),
                                 FilePart("pkg", "a second one"), FieldPart("pkg", "a field of that name"),
                                 FieldPart("other", "x")});
  {
    // "pkg" is listed both as a file and as a field, so one part of each kind is kept; "missing"
    // is listed but never sent.
    SpooledForm form(dir_ + "/.up-", {"pkg", "missing"}, {"note", "pkg"});
    ASSERT_TRUE(Receive(form, body, 1u << 20));
    const SpooledForm::File* f = form.GetFile("pkg");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "pkg.bin");
    EXPECT_EQ(f->size, big.size());
    EXPECT_EQ(sutils::testing::ReadAll(f->path), big) << "the first file part of the name, every byte";
    EXPECT_TRUE(f->path.starts_with(dir_ + "/.up-pkg-")) << f->path;
    EXPECT_EQ(form.GetFile("skip"), nullptr);
    EXPECT_EQ(form.GetFile("missing"), nullptr);
    ASSERT_NE(form.Field("note"), nullptr);
    EXPECT_EQ(*form.Field("note"), "hello");
    ASSERT_NE(form.Field("pkg"), nullptr);
    EXPECT_EQ(*form.Field("pkg"), "a field of that name");
    EXPECT_EQ(form.Field("other"), nullptr);
    EXPECT_EQ(Entries(), 1u) << "one file for the one listed file part";

    ASSERT_TRUE(form.Place("pkg", dir_ + "/package", 0640));
    EXPECT_FALSE(form.Place("pkg", dir_ + "/again", 0640));
    EXPECT_FALSE(form.Place("missing", dir_ + "/none", 0640));
    EXPECT_EQ(form.GetFile("pkg")->path, dir_ + "/package");
  }
  EXPECT_EQ(sutils::testing::ReadAll(dir_ + "/package"), big) << "a placed file stays";
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/package").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(SpooledFormTest, NothingIsLeftBehindByAFormThatFailsOrIsNotPlaced) {
  {
    SpooledForm form(dir_ + "/.up-", {"a", "b"});
    EXPECT_TRUE(Receive(form, Body({FilePart("a", "1"), FilePart("b", "2")}), 3));
    EXPECT_EQ(Entries(), 2u);
  }
  EXPECT_EQ(Entries(), 0u) << "complete but not placed";
  {
    SpooledForm form(dir_ + "/.up-", {"a", "b"});
    // The body stops inside "b", so Finish fails. That part is still the open one, and its file is
    // removed by the form's destructor.
    EXPECT_FALSE(Receive(form, "------b0\r\n" + FilePart("a", "1") + "\r\n------b0\r\n" + FilePart("b", "22"), 5));
    EXPECT_NE(form.GetFile("a"), nullptr);
    EXPECT_EQ(form.GetFile("b"), nullptr) << "a part cut off is not complete";
  }
  EXPECT_EQ(Entries(), 0u) << "a body without its closing boundary";
  {
    // No file of this process may grow past 1 KiB for a moment: a write past it fails
    // as on a full disk.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored because its default action would end the process at a write past the
    // limit; with it ignored, write returns an error instead.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit goes down, since an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    SpooledForm form(dir_ + "/.up-", {"a", "b"});
    const Status st = Receive(form, Body({FilePart("a", "1"), FilePart("b", std::string(5000, 'b'))}), 100);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the handler are put back before the checks, as a failing ASSERT leaves the
    // test at once.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(st);
    ASSERT_TRUE(form.WriteFailure());
    EXPECT_EQ(form.WriteFailure()->first, "b");
    EXPECT_EQ(form.GetFile("b"), nullptr);
  }
  EXPECT_EQ(Entries(), 0u) << "a write the disk refused";
  // The directory "gone" does not exist, so opening the file fails in begin. The field "x" comes
  // first but is not listed, so it passes without touching the disk.
  SpooledForm form(dir_ + "/gone/.up-", {"a"});
  EXPECT_FALSE(Receive(form, Body({FieldPart("x", "1"), FilePart("a", "1")}), 64));
  ASSERT_TRUE(form.WriteFailure());
  EXPECT_EQ(form.WriteFailure()->first, "a");
  // The random end of the name can't be known, so only the path up to it is looked for.
  EXPECT_NE(form.WriteFailure()->second.msg.find(dir_ + "/gone/.up-a-"), std::string::npos)
      << form.WriteFailure()->second.msg;
}

}  // namespace
}  // namespace tvl::multipart
