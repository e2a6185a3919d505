/*
 * Loads the embedded eBPF object, hooks its programs to kernel functions and turns the ring-buffer
 * records they write into callbacks. Load must succeed first, since it binds the program and map
 * slots that the other methods index. From then on a record travels from a ring buffer through a
 * reader thread's poll into a static callback, which decodes it and passes it to the handler given
 * to StartReaders. UpdateDevices and Devices work on the device map from the caller's side. One
 * mutex guards the libbpf handles, while the reader threads run without it and watch an atomic
 * stop flag.
 */
#include "os/internal/osservice/vfs/bpf_objects.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "common/log/log.h"

namespace tvl::vfs {

namespace {

// Little-endian reads: the records are written by the kernel of this machine, but the
// decoding says what it expects rather than relying on the host's order.
template <typename T>
T Le(const uint8_t* p) {
  T v = 0;
  // Byte i lands at bit 8*i, so the bytes 34 12 (hex) read as a uint16_t give 0x1234. Going byte
  // by byte also means p needs no alignment.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

std::string CText(const char* s, size_t cap) {
  // The bound is tested before the byte, so a field filled to its last byte is never read past its
  // end.
  size_t n = 0;
  while (n < cap && s[n] != '\0') ++n;
  return std::string(s, n);
}

// Takes both conventions in use here: positive errno values and the negative codes libbpf returns.
// -2 and 2 give the same text.
std::string ErrText(int err) { return std::strerror(err < 0 ? -err : err); }

}  // namespace

Status DecodeFileEvent(std::span<const uint8_t> data, BpfTvlFileEvent& out) {
  // The exact size is checked before any read, so every fixed offset below stays inside the
  // record. On an error out is left untouched.
  if (data.size() != sizeof(BpfTvlFileEvent))
    return Err("parsing ringbuf event: record of " + std::to_string(data.size()) + " bytes, want " +
               std::to_string(sizeof(BpfTvlFileEvent)));
  const uint8_t* p = data.data();
  out.s_dev = Le<uint32_t>(p + offsetof(BpfTvlFileEvent, s_dev));
  out.event_type = p[offsetof(BpfTvlFileEvent, event_type)];
  out.pad0 = 0;
  out.file_mode = Le<uint16_t>(p + offsetof(BpfTvlFileEvent, file_mode));
  out.old_parent_ino = Le<uint64_t>(p + offsetof(BpfTvlFileEvent, old_parent_ino));
  std::memcpy(out.old_name, p + offsetof(BpfTvlFileEvent, old_name), sizeof(out.old_name));
  out.pad1 = 0;
  out.parent_ino = Le<uint64_t>(p + offsetof(BpfTvlFileEvent, parent_ino));
  std::memcpy(out.name, p + offsetof(BpfTvlFileEvent, name), sizeof(out.name));
  out.pad2 = 0;
  out.ino = Le<uint64_t>(p + offsetof(BpfTvlFileEvent, ino));
  std::memcpy(out.full_path, p + offsetof(BpfTvlFileEvent, full_path), sizeof(out.full_path));
  return Ok();
}

Status DecodeWriteEvent(std::span<const uint8_t> data, BpfTvlWriteEvent& out) {
  if (data.size() != sizeof(BpfTvlWriteEvent))
    return Err("parsing ringbuf event: record of " + std::to_string(data.size()) + " bytes, want " +
               std::to_string(sizeof(BpfTvlWriteEvent)));
  const uint8_t* p = data.data();
  // The literal offsets 0, 4 and 8 follow the 16-byte layout; a change to the struct has to be
  // repeated here.
  out.s_dev = Le<uint32_t>(p);
  out.event_type = p[4];
  out.pad[0] = out.pad[1] = out.pad[2] = 0;
  out.ino = Le<uint64_t>(p + 8);
  return Ok();
}

FileRecord ToFileRecord(const BpfTvlFileEvent& e) {
  FileRecord r;
  r.s_dev = e.s_dev;
  r.event_type = e.event_type;
  r.file_mode = e.file_mode;
  r.parent_ino = e.parent_ino;
  r.name = CText(e.name, sizeof(e.name));
  r.ino = e.ino;
  // Ring-buffer space is not cleared: only the fields of the record's own type mean
  // anything.
  if (e.event_type == kFsRename) {
    r.old_parent_ino = e.old_parent_ino;
    r.old_name = CText(e.old_name, sizeof(e.old_name));
  }
  if (e.event_type == kFsCreate) r.full_path = CText(e.full_path, sizeof(e.full_path));
  return r;
}

Result<std::unique_ptr<BpfObjects>> BpfObjects::Load() {
  // Kernels before 5.11 charge BPF maps to the locked-memory limit; later ones to the
  // memory cgroup. Where the limit cannot be lifted (no CAP_SYS_RESOURCE in a
  // container) the soft limit goes up to the hard one and the load itself tells
  // whether memory was short.
  struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
    struct rlimit cur {};
    if (::getrlimit(RLIMIT_MEMLOCK, &cur) == 0) {
      cur.rlim_cur = cur.rlim_max;
      (void)::setrlimit(RLIMIT_MEMLOCK, &cur);
    }
    TVL_LOGD("file monitor: memlock limit kept: {}", ErrText(errno));
  }
  auto bytes = EmbeddedMonitorObject();
  if (bytes.empty()) return Err("can't load bpf: the program was built without its eBPF object");
  LIBBPF_OPTS(bpf_object_open_opts, oo, .object_name = "tvl_monitor");
  bpf_object* obj = bpf_object__open_mem(bytes.data(), bytes.size(), &oo);
  if (!obj) return Err("can't load bpf: " + ErrText(errno));
  std::unique_ptr<BpfObjects> o(new BpfObjects());
  // From here the object belongs to o, so each early return below closes it through the
  // destructor.
  o->obj_ = obj;
  if (int e = bpf_object__load(obj); e != 0) return Err("loading objects: " + ErrText(e));
  // Programs and maps are bound by position in the name tables, and later code uses fixed slots:
  // map 1 feeds the file reader, 2 holds the devices, 3 feeds the write reader. Reordering kMaps
  // would silently swap them.
  for (size_t i = 0; i < 4; ++i) {
    o->progs_[i] = bpf_object__find_program_by_name(obj, kPrograms[i]);
    if (!o->progs_[i]) return Err(std::string("loading objects: no program ") + kPrograms[i]);
    o->maps_[i] = bpf_object__find_map_by_name(obj, kMaps[i]);
    if (!o->maps_[i]) return Err(std::string("loading objects: no map ") + kMaps[i]);
  }
  return o;
}

// Also runs after an explicit Close or a failed Load; Close skips whatever is null or was never
// started.
BpfObjects::~BpfObjects() { (void)Close(); }

Status BpfObjects::Attach() {
  std::lock_guard l(mu_);
  if (!obj_) return Err("opening kprobe: objects closed");
  for (size_t i = 0; i < 4; ++i) {
    // false asks for a probe on function entry, not on return.
    bpf_link* link = bpf_program__attach_kprobe(progs_[i], false, kHooks[i]);
    if (!link) {
      // Saved first, because destroying the links can overwrite errno.
      int e = errno;
      for (auto* k : links_) bpf_link__destroy(k);
      links_.clear();
      return Err(std::string("opening kprobe: ") + kHooks[i] + ": " + ErrText(e));
    }
    links_.push_back(link);
  }
  return Ok();
}

int BpfObjects::OnFileRecord(void* ctx, void* data, size_t size) {
  auto* self = static_cast<BpfObjects*>(ctx);
  // Counted before decoding, so Records() includes the records that DecodeErrors() counts.
  self->records_.fetch_add(1);
  BpfTvlFileEvent e;
  if (auto st = DecodeFileEvent({static_cast<const uint8_t*>(data), size}, e); !st) {
    self->decode_errors_.fetch_add(1);
    TVL_LOGE("{}", st.error().msg);
    // A bad record is dropped and reading goes on; a negative return would make libbpf stop
    // consuming and hand the code back from the poll.
    return 0;
  }
  if (self->on_file_) self->on_file_(ToFileRecord(e));
  return 0;
}

int BpfObjects::OnWriteRecord(void* ctx, void* data, size_t size) {
  auto* self = static_cast<BpfObjects*>(ctx);
  self->records_.fetch_add(1);
  BpfTvlWriteEvent e;
  if (auto st = DecodeWriteEvent({static_cast<const uint8_t*>(data), size}, e); !st) {
    self->decode_errors_.fetch_add(1);
    TVL_LOGE("{}", st.error().msg);
    return 0;
  }
  if (self->on_write_) self->on_write_(e.s_dev, e.ino);
  return 0;
}

Status BpfObjects::StartReaders(std::function<void(const FileRecord&)> on_file,
                                std::function<void(uint32_t, uint64_t)> on_write) {
  std::lock_guard l(mu_);
  if (!obj_) return Err("opening ringbuf1 reader: objects closed");
  // Both handlers are stored before the threads start, because the callbacks read them without the
  // lock.
  on_file_ = std::move(on_file);
  on_write_ = std::move(on_write);
  file_rb_ = ring_buffer__new(bpf_map__fd(maps_[1]), &BpfObjects::OnFileRecord, this, nullptr);
  if (!file_rb_) return Err("opening ringbuf1 reader: " + ErrText(errno));
  write_rb_ = ring_buffer__new(bpf_map__fd(maps_[3]), &BpfObjects::OnWriteRecord, this, nullptr);
  if (!write_rb_) {
    int e = errno;
    ring_buffer__free(file_rb_);
    // Cleared so that Close does not free the ring a second time.
    file_rb_ = nullptr;
    return Err("opening ringbuf2 reader: " + ErrText(e));
  }
  auto loop = [this](ring_buffer* rb) {
    while (!stop_.load()) {
      // The 100 ms timeout bounds how long an idle reader takes to notice stop_.
      int n = ring_buffer__poll(rb, 100);
      if (n < 0 && n != -EINTR) {
        TVL_LOGE("reading ringbuf err: {}", ErrText(n));
      }
    }
  };
  // Each ring has its own thread, so on_file and on_write can run at the same time and must guard
  // any state they share.
  file_reader_ = std::thread(loop, file_rb_);
  write_reader_ = std::thread(loop, write_rb_);
  return Ok();
}

Status BpfObjects::UpdateDevices(const std::vector<uint32_t>& add, const std::vector<uint32_t>& remove) {
  std::lock_guard l(mu_);
  if (!obj_) return Err("update FsDevMap err: objects closed");
  int fd = bpf_map__fd(maps_[2]);
  // Additions go first: a device in both lists ends up absent. If they fail, the removals are not
  // tried.
  if (!add.empty()) {
    std::vector<uint32_t> keys = add;
    std::vector<uint8_t> values(keys.size(), 0);
    // The batch calls take the count by pointer and write back how many entries were processed,
    // hence a local variable.
    uint32_t count = static_cast<uint32_t>(keys.size());
    if (int e = bpf_map_update_batch(fd, keys.data(), values.data(), &count, nullptr); e != 0)
      return Err("update FsDevMap err: " + ErrText(e));
  }
  if (!remove.empty()) {
    std::vector<uint32_t> keys = remove;
    uint32_t count = static_cast<uint32_t>(keys.size());
    if (int e = bpf_map_delete_batch(fd, keys.data(), &count, nullptr); e != 0)
      return Err("update FsDevMap err: " + ErrText(e));
  }
  return Ok();
}

std::vector<uint32_t> BpfObjects::Devices() const {
  // Held for the whole walk, so UpdateDevices on this object cannot change the map between two
  // steps.
  std::lock_guard l(mu_);
  std::vector<uint32_t> out;
  if (!obj_) return out;
  uint32_t key = 0, next = 0;
  // A null previous key asks for the first entry; each later step passes the key just returned,
  // until the call fails at the end.
  const uint32_t* prev = nullptr;
  while (bpf_map__get_next_key(maps_[2], prev, &next, sizeof(next)) == 0) {
    out.push_back(next);
    key = next;
    prev = &key;
  }
  return out;
}

Status BpfObjects::Close() {
  // The flag is set and the threads joined before the lock is taken: a handler may be inside
  // UpdateDevices or Devices waiting for mu_, and joining under it would deadlock. The joins also
  // ensure no poll is running when the rings are freed. Not to be called from a handler, as the
  // reader thread would join itself.
  stop_ = true;
  if (file_reader_.joinable()) file_reader_.join();
  if (write_reader_.joinable()) write_reader_.join();
  std::lock_guard l(mu_);
  if (write_rb_) ring_buffer__free(write_rb_);
  if (file_rb_) ring_buffer__free(file_rb_);
  write_rb_ = file_rb_ = nullptr;
  // The links go in the reverse order of attaching, then the object (its programs
  // and maps).
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) bpf_link__destroy(*it);
  links_.clear();
  if (obj_) bpf_object__close(obj_);
  obj_ = nullptr;
  return Ok();
}

}  // namespace tvl::vfs
