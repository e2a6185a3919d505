#include "common/multipart/multipart.h"

#include <gtest/gtest.h>

namespace tvl::multipart {
namespace {

const std::string kType = "multipart/form-data; boundary=----b0";

std::string Body(const std::vector<std::string>& parts, const std::string& tail = "------b0--\r\n") {
  std::string out;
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
    EXPECT_FALSE(Form::Parse(c.type, c.body)) << c.name;
  }
}

}  // namespace
}  // namespace tvl::multipart
