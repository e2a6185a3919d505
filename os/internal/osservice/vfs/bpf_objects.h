// The kernel file monitor's eBPF object: the mirror records of what its programs write
// into the ring buffers, their decoding, and BpfObjects, the object loaded into the
// kernel with its programs and maps bound by name.
//
//   auto objs = vfs::BpfObjects::Load();              // parse, load, bind
//   if (!objs) ...;                                   // "can't load bpf: ..." / "loading objects: ..."
//   if (auto a = (*objs)->Attach(); !a) ...;          // "opening kprobe: ..." where the hooks are missing
//   (*objs)->StartReaders(on_file, on_write);
//   (*objs)->UpdateDevices({dev}, {});                // the file systems to report
//   (*objs)->Close();
//
// The object is built from bpf/tvl_monitor.bpf.c with clang (-target bpf, CO-RE
// against the kernel's BTF) and embedded in the program. Thread-safe after Load; the
// reader callbacks run on the two reader threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/tvlerrors/error.h"
#include "os/internal/osservice/vfs/monitor_record.h"

struct bpf_object;
struct bpf_program;
struct bpf_map;
struct bpf_link;
struct ring_buffer;

namespace tvl::vfs {

// A file record as the kernel programs write it (4,640 bytes, little-endian).
struct BpfTvlFileEvent {
  uint32_t s_dev;
  uint8_t event_type;
  uint8_t pad0;
  uint16_t file_mode;
  uint64_t old_parent_ino;
  char old_name[255];
  uint8_t pad1;
  uint64_t parent_ino;
  char name[255];
  uint8_t pad2;
  uint64_t ino;
  char full_path[4096];
};
static_assert(sizeof(BpfTvlFileEvent) == 4640);
static_assert(offsetof(BpfTvlFileEvent, event_type) == 4);
static_assert(offsetof(BpfTvlFileEvent, file_mode) == 6);
static_assert(offsetof(BpfTvlFileEvent, old_parent_ino) == 8);
static_assert(offsetof(BpfTvlFileEvent, old_name) == 16);
static_assert(offsetof(BpfTvlFileEvent, parent_ino) == 272);
static_assert(offsetof(BpfTvlFileEvent, name) == 280);
static_assert(offsetof(BpfTvlFileEvent, ino) == 536);
static_assert(offsetof(BpfTvlFileEvent, full_path) == 544);

// A write record (16 bytes).
struct BpfTvlWriteEvent {
  uint32_t s_dev;
  uint8_t event_type;
  uint8_t pad[3];
  uint64_t ino;
};
static_assert(sizeof(BpfTvlWriteEvent) == 16);
static_assert(offsetof(BpfTvlWriteEvent, ino) == 8);

// Decodes the bytes of one ring-buffer record (little-endian). A record of another
// size is an error ("parsing ringbuf event: ...").
Status DecodeFileEvent(std::span<const uint8_t> data, BpfTvlFileEvent& out);
Status DecodeWriteEvent(std::span<const uint8_t> data, BpfTvlWriteEvent& out);
// The file record of a decoded kernel record: names and path up to their first zero
// byte (or the whole field when it has none); the fields a record type does not
// write are left empty.
FileRecord ToFileRecord(const BpfTvlFileEvent& e);

// The bytes of the embedded object (empty when the build had no BPF toolchain).
std::span<const uint8_t> EmbeddedMonitorObject();

class BpfObjects {
 public:
  // The names that bind programs and maps, in the object's order.
  static constexpr const char* kPrograms[] = {"kprobe_tvl_create", "kprobe_tvl_delete", "kprobe_tvl_rename",
                                             "kprobe_vfs_write"};
  static constexpr const char* kHooks[] = {"tvl_create", "tvl_delete", "tvl_rename", "vfs_write"};
  static constexpr const char* kMaps[] = {"bufs", "events", "fs_dev_map", "write_events"};

  // Lifts the locked-memory limit, parses the embedded object and loads it into the
  // kernel. Errors: "can't load bpf: ..." (parse), "loading objects: ..." (load, bind).
  static Result<std::unique_ptr<BpfObjects>> Load();
  ~BpfObjects();
  BpfObjects(const BpfObjects&) = delete;
  BpfObjects& operator=(const BpfObjects&) = delete;

  // Attaches the four programs to their hooks in order; the first failure detaches
  // what was attached and returns "opening kprobe: ...".
  Status Attach();
  // Opens a reader on each ring buffer and starts its thread ("opening ringbuf1
  // reader: ...", "opening ringbuf2 reader: ...").
  Status StartReaders(std::function<void(const FileRecord&)> on_file,
                      std::function<void(uint32_t dev, uint64_t ino)> on_write);
  // Puts the added device numbers into fs_dev_map (value 0) and deletes the removed
  // ones: "update FsDevMap err: ..." on the first failure.
  Status UpdateDevices(const std::vector<uint32_t>& add, const std::vector<uint32_t>& remove);
  // The device numbers in fs_dev_map now.
  std::vector<uint32_t> Devices() const;
  // Stops the readers, releases the links, then closes programs and maps.
  Status Close();

  // Records read and records that failed to decode.
  uint64_t Records() const { return records_.load(); }
  uint64_t DecodeErrors() const { return decode_errors_.load(); }

 private:
  BpfObjects() = default;
  static int OnFileRecord(void* ctx, void* data, size_t size);
  static int OnWriteRecord(void* ctx, void* data, size_t size);

  bpf_object* obj_ = nullptr;
  bpf_program* progs_[4] = {};
  bpf_map* maps_[4] = {};
  std::vector<bpf_link*> links_;
  ring_buffer* file_rb_ = nullptr;
  ring_buffer* write_rb_ = nullptr;
  std::function<void(const FileRecord&)> on_file_;
  std::function<void(uint32_t, uint64_t)> on_write_;
  std::atomic<bool> stop_{false};
  std::thread file_reader_, write_reader_;
  std::atomic<uint64_t> records_{0}, decode_errors_{0};
  mutable std::mutex mu_;
};

}  // namespace tvl::vfs
