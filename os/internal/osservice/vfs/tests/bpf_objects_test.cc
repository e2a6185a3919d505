// The kernel monitor's eBPF object checked offline (ELF form, licence, programs and
// their sections, maps with their kinds and sizes, the record layouts in its type
// information against our mirror records), the decoding of synthetic records, and the
// object loaded into this kernel: its device map filled and emptied, and attaching
// refused where the kernel lacks the hooks.
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/internal/osservice/vfs/bpf_objects.h"

namespace tvl::vfs {
namespace {

// The sections of an ELF64 object by name.
std::map<std::string, std::span<const uint8_t>> Sections(std::span<const uint8_t> obj) {
  // Walks the section header table at e_shoff and takes each name from the string table that
  // e_shstrndx points to. Headers are copied out with memcpy because the embedded bytes need not
  // be aligned for the ELF structs. The spans point into obj, so they live only as long as it
  // does.
  std::map<std::string, std::span<const uint8_t>> out;
  if (obj.size() < sizeof(Elf64_Ehdr)) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, obj.data(), sizeof(eh));
  auto shdr = [&](int i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, obj.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
    return sh;
  };
  Elf64_Shdr names = shdr(eh.e_shstrndx);
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = shdr(i);
    std::string name(reinterpret_cast<const char*>(obj.data() + names.sh_offset + sh.sh_name));
    // A NOBITS section such as .bss states a size but occupies no bytes in the file, so its span
    // must be empty.
    size_t size = sh.sh_type == SHT_NOBITS ? 0 : sh.sh_size;
    out[name] = obj.subspan(sh.sh_offset, size);
  }
  return out;
}

// Gives each test the embedded object's bytes. A failed assertion in SetUp keeps the test body
// from running, so the tests may assume a non-empty object.
class BpfObjectFile : public ::testing::Test {
 protected:
  void SetUp() override {
    obj_ = EmbeddedMonitorObject();
    ASSERT_FALSE(obj_.empty()) << "the build made no eBPF object";
  }
  std::span<const uint8_t> obj_;
};

// Compares the raw header fields without libbpf, so a wrong build target shows up here as a plain
// mismatch rather than as a load error. ET_REL is needed because libbpf does its own relocation of
// the programs and maps.
TEST_F(BpfObjectFile, IsARelocatableLittleEndianBpfObjectWithItsLicence) {
  Elf64_Ehdr eh;
  ASSERT_GE(obj_.size(), sizeof(eh));
  std::memcpy(&eh, obj_.data(), sizeof(eh));
  EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(eh.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(eh.e_type, ET_REL);
  EXPECT_EQ(eh.e_machine, EM_BPF);
  auto s = Sections(obj_);
  ASSERT_TRUE(s.contains("license"));
  // The section's text ends at its zero byte. The kernel reads this string to decide whether a
  // program may call GPL-only helpers, and "Dual MIT/GPL" is among those it accepts.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s["license"].data())), "Dual MIT/GPL");
  // Type information and the CO-RE relocation records.
  for (auto name : {".BTF", ".BTF.ext", ".maps", ".bss", "kprobe/tvl_create", "kprobe/tvl_delete", "kprobe/tvl_rename",
                    "kprobe/vfs_write"})
    EXPECT_TRUE(s.contains(name)) << name;
  // The debug sections are stripped; the type information is what CO-RE needs.
  EXPECT_FALSE(s.contains(".debug_info"));
}

TEST_F(BpfObjectFile, ProgramsAndMapsCarryTheirNamesKindsAndSizes) {
  // Opening only parses the object; nothing enters the kernel until a load, so this test needs no
  // privileges.
  bpf_object* o = bpf_object__open_mem(obj_.data(), obj_.size(), nullptr);
  ASSERT_NE(o, nullptr);
  std::map<std::string, std::string> progs;
  bpf_program* p = nullptr;
  bpf_object__for_each_program(p, o) {
    progs[bpf_program__name(p)] = bpf_program__section_name(p);
    // libbpf derives the type from the section name, so a misspelt "kprobe/" prefix would show
    // here.
    EXPECT_EQ(bpf_program__type(p), BPF_PROG_TYPE_KPROBE) << bpf_program__name(p);
  }
  // Comparing whole maps catches an extra program as well as a missing or renamed one.
  EXPECT_EQ(progs, (std::map<std::string, std::string>{{"kprobe_tvl_create", "kprobe/tvl_create"},
                                                        {"kprobe_tvl_delete", "kprobe/tvl_delete"},
                                                        {"kprobe_tvl_rename", "kprobe/tvl_rename"},
                                                        {"kprobe_vfs_write", "kprobe/vfs_write"}}));
  // For a ring buffer, entries is its size in bytes: 4194304 is 4 MiB and 2097152 is 2 MiB. Ring
  // buffers have no keys or values, so key 0 also tells the loop to skip those two checks.
  struct Want {
    bpf_map_type type;
    uint32_t key, value, entries;
  };
  const std::map<std::string, Want> want{
      {"fs_dev_map", {BPF_MAP_TYPE_HASH, 4, 1, 1024}},
      {"events", {BPF_MAP_TYPE_RINGBUF, 0, 0, 4194304}},
      {"write_events", {BPF_MAP_TYPE_RINGBUF, 0, 0, 2097152}},
      {"bufs", {BPF_MAP_TYPE_PERCPU_ARRAY, 4, 32768, 2}},
  };
  std::set<std::string> seen;
  bpf_map* m = nullptr;
  bpf_object__for_each_map(m, o) {
    std::string name = bpf_map__name(m);
    // libbpf makes this map itself and puts the object's name in front of ".bss", hence a search
    // instead of an exact match.
    if (name.find(".bss") != std::string::npos) continue;  // the two unused pointers
    seen.insert(name);
    auto it = want.find(name);
    ASSERT_NE(it, want.end()) << name;
    EXPECT_EQ(bpf_map__type(m), it->second.type) << name;
    EXPECT_EQ(bpf_map__max_entries(m), it->second.entries) << name;
    if (it->second.key) {
      EXPECT_EQ(bpf_map__key_size(m), it->second.key) << name;
      EXPECT_EQ(bpf_map__value_size(m), it->second.value) << name;
    }
  }
  // Each name in seen was found in want, so equal sizes mean that no expected map is missing.
  EXPECT_EQ(seen.size(), want.size());
  bpf_object__close(o);
}

// The records in the object's type information have the offsets of our mirror records.
TEST_F(BpfObjectFile, RecordLayoutsMatchTheMirrorRecords) {
  bpf_object* o = bpf_object__open_mem(obj_.data(), obj_.size(), nullptr);
  ASSERT_NE(o, nullptr);
  // The type information belongs to the object and is released by its close, so it is not freed
  // separately.
  btf* b = bpf_object__btf(o);
  ASSERT_NE(b, nullptr);
  struct Field {
    const char* name;
    size_t offset;
  };
  struct Record {
    const char* name;
    size_t size;
    std::vector<Field> fields;
  };
  const Record records[] = {
      {"tvl_file_event",
       sizeof(BpfTvlFileEvent),
       {{"s_dev", offsetof(BpfTvlFileEvent, s_dev)},
        {"event_type", offsetof(BpfTvlFileEvent, event_type)},
        {"file_mode", offsetof(BpfTvlFileEvent, file_mode)},
        {"old_parent_ino", offsetof(BpfTvlFileEvent, old_parent_ino)},
        {"old_name", offsetof(BpfTvlFileEvent, old_name)},
        {"parent_ino", offsetof(BpfTvlFileEvent, parent_ino)},
        {"name", offsetof(BpfTvlFileEvent, name)},
        {"ino", offsetof(BpfTvlFileEvent, ino)},
        {"full_path", offsetof(BpfTvlFileEvent, full_path)}}},
      {"tvl_write_event",
       sizeof(BpfTvlWriteEvent),
       {{"s_dev", offsetof(BpfTvlWriteEvent, s_dev)},
        {"event_type", offsetof(BpfTvlWriteEvent, event_type)},
        {"ino", offsetof(BpfTvlWriteEvent, ino)}}},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    int id = btf__find_by_name_kind(b, r.name, BTF_KIND_STRUCT);
    // Valid struct ids are positive; a failed lookup returns a negative number.
    ASSERT_GT(id, 0);
    const btf_type* t = btf__type_by_id(b, id);
    // The size check catches fields added at the end, which the comparison of listed offsets would
    // not notice.
    EXPECT_EQ(t->size, r.size);
    std::map<std::string, size_t> offsets;
    const btf_member* mem = btf_members(t);
    // BTF stores member offsets in bits, so a field at bit 64 is at byte 8. The helper is used
    // because the raw offset word can also carry a bit-field width.
    for (int i = 0; i < btf_vlen(t); ++i) offsets[btf__name_by_offset(b, mem[i].name_off)] = btf_member_bit_offset(t, i) / 8;
    for (const auto& f : r.fields) EXPECT_EQ(offsets[f.name], f.offset) << f.name;
  }
  bpf_object__close(o);
}

// Copies a record into plain bytes, the form in which the decoders receive it.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

TEST(BpfRecords, SyntheticRecordsDecodeByType) {
  // Fields a type does not write hold leftovers of earlier records: they must not show.
  BpfTvlFileEvent raw{};
  // Filling with 'x' instead of zeros makes a leak visible: a decoder that copies a field its type
  // does not write, or reads past a terminator, returns stray text.
  std::memset(&raw, 'x', sizeof(raw));
  raw.s_dev = 0x00800001;
  // Octal 0100644 is a regular file with mode 0644, which FileTypeOfMode must report as 1.
  raw.file_mode = 0100644;
  raw.parent_ino = 77;
  raw.ino = 1234567890123ull;
  std::strcpy(raw.name, "c.txt");
  std::strcpy(raw.full_path, "/a/b/c.txt");
  std::strcpy(raw.old_name, "old");
  raw.old_parent_ino = 55;
  // Expected view per event type of one and the same raw record. Only a create shows full_path and
  // only a rename shows the old name and parent; the others must come out empty or 0 although the
  // raw fields are filled.
  struct Case {
    uint8_t type;
    std::string full_path, old_name;
    uint64_t old_parent;
  } cases[] = {
      {kFsCreate, "/a/b/c.txt", "", 0},
      {kFsDelete, "", "", 0},
      {kFsRename, "", "old", 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    raw.event_type = c.type;
    auto bytes = Bytes(&raw, sizeof(raw));
    BpfTvlFileEvent e;
    ASSERT_TRUE(DecodeFileEvent(bytes, e));
    FileRecord r = ToFileRecord(e);
    EXPECT_EQ(r.s_dev, 0x00800001u);
    EXPECT_EQ(r.event_type, c.type);
    EXPECT_EQ(FileTypeOfMode(r.file_mode), 1);
    EXPECT_EQ(r.parent_ino, 77u);
    EXPECT_EQ(r.ino, 1234567890123ull);
    EXPECT_EQ(r.name, "c.txt");
    EXPECT_EQ(r.full_path, c.full_path);
    EXPECT_EQ(r.old_name, c.old_name);
    EXPECT_EQ(r.old_parent_ino, c.old_parent);
  }
  // A name that fills its whole field has no zero byte: it ends at the field.
  std::memset(raw.name, 'n', sizeof(raw.name));
  raw.event_type = kFsDelete;
  BpfTvlFileEvent e;
  // The expected 255 characters prove that the reader stops at the field's width and does not run
  // on into the next field.
  ASSERT_TRUE(DecodeFileEvent(Bytes(&raw, sizeof(raw)), e));
  EXPECT_EQ(ToFileRecord(e).name, std::string(255, 'n'));

  // Write events have their own, smaller record and decoder; this round trip covers the fields
  // they carry.
  BpfTvlWriteEvent w{.s_dev = 12, .event_type = kFsWrite, .pad = {}, .ino = 345};
  BpfTvlWriteEvent wd;
  ASSERT_TRUE(DecodeWriteEvent(Bytes(&w, sizeof(w)), wd));
  EXPECT_EQ(wd.s_dev, 12u);
  EXPECT_EQ(wd.ino, 345u);
  EXPECT_EQ(wd.event_type, kFsWrite);
}

// A size must match exactly, so a longer buffer is refused just like a short one. The buffer is
// allocated 8 bytes larger than a file record, which keeps even the longest span within real
// memory.
TEST(BpfRecords, RecordsOfTheWrongSizeAreRefused) {
  std::vector<uint8_t> buf(sizeof(BpfTvlFileEvent) + 8);
  for (size_t n : {size_t(0), size_t(16), sizeof(BpfTvlFileEvent) - 1, sizeof(BpfTvlFileEvent) + 8}) {
    BpfTvlFileEvent e;
    auto st = DecodeFileEvent({buf.data(), n}, e);
    ASSERT_FALSE(st) << n;
    EXPECT_TRUE(st.error().msg.starts_with("parsing ringbuf event: ")) << st.error().msg;
  }
  BpfTvlWriteEvent w;
  EXPECT_FALSE(DecodeWriteEvent({buf.data(), 15}, w));
  // A complete file record is refused as a write record, so the two kinds cannot be mixed up by
  // passing one to the other's decoder.
  EXPECT_FALSE(DecodeWriteEvent({buf.data(), sizeof(BpfTvlFileEvent)}, w));
}

// Loading works on this kernel; attaching does not, for it has no such hooks.
TEST(BpfLoaded, TheDeviceMapFollowsUpdatesAndAttachingNeedsTheHooks) {
  // Unlike the tests above, this one loads the object into the running kernel and needs the rights
  // to do so.
  auto objs = BpfObjects::Load();
  ASSERT_TRUE(objs) << objs.error().msg;
  // The first list is added and the second removed. Results are compared as sets because a hash
  // map returns its keys in no fixed order.
  ASSERT_TRUE((*objs)->UpdateDevices({0x00800001u, 0x0000002Du, 0xFFF00001u}, {}));
  auto devs = (*objs)->Devices();
  EXPECT_EQ(std::set<uint32_t>(devs.begin(), devs.end()), (std::set<uint32_t>{0x00800001u, 0x0000002Du, 0xFFF00001u}));
  // One out, one in; the others stay.
  ASSERT_TRUE((*objs)->UpdateDevices({0x10300003u}, {0x0000002Du}));
  devs = (*objs)->Devices();
  EXPECT_EQ(std::set<uint32_t>(devs.begin(), devs.end()), (std::set<uint32_t>{0x00800001u, 0xFFF00001u, 0x10300003u}));
  // Removing a device that is not in the map is an error, not a silent success, so callers must
  // track what they added.
  auto st = (*objs)->UpdateDevices({}, {0x0BADBADu});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("update FsDevMap err: ")) << st.error().msg;

  auto a = (*objs)->Attach();
  // On a kernel with the hooks attaching succeeds, the refusal cannot be tested, and the skip
  // leaves out the remaining checks too.
  if (a) GTEST_SKIP() << "this kernel has the monitor's hooks";
  EXPECT_TRUE(a.error().msg.starts_with("opening kprobe: tvl_create")) << a.error().msg;
  // The readers open on the loaded maps all the same, and close with the object.
  EXPECT_TRUE((*objs)->StartReaders(nullptr, nullptr));
  EXPECT_TRUE((*objs)->Close());
  // After Close the device list is simply empty; asking for it remains allowed.
  EXPECT_TRUE((*objs)->Devices().empty());
}

}  // namespace
}  // namespace tvl::vfs
