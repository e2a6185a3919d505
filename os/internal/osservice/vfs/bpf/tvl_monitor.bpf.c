// SPDX-License-Identifier: (MIT OR GPL-2.0)
// The kernel side of the file monitor: three probes on the kernel's create, delete and
// rename hooks and one on vfs_write report changes on the file systems whose device
// numbers are in fs_dev_map. File records go to the ring buffer "events", write
// records to "write_events". Every kernel structure is read through CO-RE relocations,
// so the object loads on other kernel builds than the one it was compiled against.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#define MAX_PERCPU_BUFSIZE (1 << 15)
#define MAX_STRING_SIZE 4096
#define MAX_PATH_COMPONENTS 500
#define MAX_PATH_UNROLL 20
#define MAX_NAME 255

#define FS_CREATE 1
#define FS_DELETE 2
#define FS_RENAME 3
#define FS_WRITE 4

char LICENSE[] SEC("license") = "Dual MIT/GPL";

struct tvl_file_event {
  u32 s_dev;
  u8 event_type;
  u8 pad0;
  u16 file_mode;
  u64 old_parent_ino;
  char old_name[MAX_NAME];
  u8 pad1;
  u64 parent_ino;
  char name[MAX_NAME];
  u8 pad2;
  u64 ino;
  char full_path[MAX_STRING_SIZE];
};

struct tvl_write_event {
  u32 s_dev;
  u8 event_type;
  u8 pad[3];
  u64 ino;
};

typedef struct simple_buf {
  u8 buf[MAX_PERCPU_BUFSIZE];
} buf_t;

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __type(key, u32);
  __type(value, u8);
} fs_dev_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 22);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 21);
} write_events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 2);
  __type(key, u32);
  __type(value, buf_t);
} bufs SEC(".maps");

// Only so that both record types appear in the object's type information.
struct tvl_file_event *unused1 __attribute__((unused));
struct tvl_write_event *unused2 __attribute__((unused));

static __always_inline bool monitored(u32 dev) { return bpf_map_lookup_elem(&fs_dev_map, &dev) != NULL; }

// One step of the path walk: the name of `d` goes in front of what is assembled so
// far. Returns 0 to go on with the parent, 1 to stop.
static __always_inline int path_step(buf_t *b, struct dentry **d, int *off, bool *wrote) {
  struct dentry *parent = BPF_CORE_READ(*d, d_parent);
  if (parent == *d) return 1;
  struct qstr q = BPF_CORE_READ(*d, d_name);
  unsigned int len = (q.len + 1) & (MAX_STRING_SIZE - 1);
  int start = *off - (int)len;
  if (start < 0) return 1;
  long n = bpf_probe_read_kernel_str(&b->buf[start & ((MAX_PERCPU_BUFSIZE >> 1) - 1)], len, q.name);
  if (n < 2) return 1;
  *off = *off - 1;
  b->buf[*off & ((MAX_PERCPU_BUFSIZE >> 1) - 1)] = '/';
  *off = *off - (int)n + 1;
  *wrote = true;
  *d = parent;
  return 0;
}

struct walk_ctx {
  buf_t *b;
  struct dentry *d;
  int off;
  bool wrote;
};

static long walk_cb(u32 i, void *data) {
  struct walk_ctx *c = data;
  return path_step(c->b, &c->d, &c->off, &c->wrote);
}

// The entry's path from the root of its file system, assembled backwards in the
// per-CPU scratch buffer from its middle, then copied into `out`.
static __always_inline void get_path(struct dentry *dentry, char *out) {
  u32 zero = 0;
  buf_t *b = bpf_map_lookup_elem(&bufs, &zero);
  if (!b) return;
  struct walk_ctx c = {.b = b, .d = dentry, .off = MAX_PERCPU_BUFSIZE >> 1, .wrote = false};
  bool stop = false;
#pragma unroll
  for (int i = 0; i < MAX_PATH_UNROLL; i++) {
    if (path_step(b, &c.d, &c.off, &c.wrote)) {
      stop = true;
      break;
    }
  }
  if (!stop) bpf_loop(MAX_PATH_COMPONENTS - MAX_PATH_UNROLL, walk_cb, &c, 0);
  if (!c.wrote) {
    // The entry is the root of its file system: its own name.
    struct qstr q = BPF_CORE_READ(dentry, d_name);
    bpf_probe_read_kernel_str(out, MAX_STRING_SIZE, q.name);
    return;
  }
  c.off = c.off - 1;
  b->buf[c.off & ((MAX_PERCPU_BUFSIZE >> 1) - 1)] = '/';
  b->buf[(MAX_PERCPU_BUFSIZE >> 1) - 1] = 0;
  bpf_probe_read_kernel_str(out, MAX_STRING_SIZE, &b->buf[c.off & ((MAX_PERCPU_BUFSIZE >> 1) - 1)]);
}

SEC("kprobe/tvl_create")
int BPF_KPROBE(kprobe_tvl_create, struct inode *dir, struct inode *inode, struct dentry *dentry) {
  u32 dev = BPF_CORE_READ(dentry, d_sb, s_dev);
  if (!monitored(dev)) return 0;
  struct tvl_file_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;
  e->s_dev = dev;
  e->event_type = FS_CREATE;
  e->parent_ino = BPF_CORE_READ(dir, i_ino);
  struct qstr q = BPF_CORE_READ(dentry, d_name);
  bpf_probe_read_kernel_str(e->name, sizeof(e->name), q.name);
  e->file_mode = BPF_CORE_READ(inode, i_mode);
  e->ino = BPF_CORE_READ(inode, i_ino);
  get_path(dentry, e->full_path);
  bpf_ringbuf_submit(e, 0);
  return 0;
}

SEC("kprobe/tvl_delete")
int BPF_KPROBE(kprobe_tvl_delete, struct inode *dir, struct inode *inode, const struct qstr *name) {
  u32 dev = BPF_CORE_READ(dir, i_sb, s_dev);
  if (!monitored(dev)) return 0;
  struct tvl_file_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;
  e->s_dev = dev;
  e->event_type = FS_DELETE;
  e->parent_ino = BPF_CORE_READ(dir, i_ino);
  bpf_probe_read_kernel_str(e->name, sizeof(e->name), BPF_CORE_READ(name, name));
  e->file_mode = BPF_CORE_READ(inode, i_mode);
  e->ino = BPF_CORE_READ(inode, i_ino);
  bpf_ringbuf_submit(e, 0);
  return 0;
}

SEC("kprobe/tvl_rename")
int BPF_KPROBE(kprobe_tvl_rename, struct inode *old_dir, const struct qstr *old_name, struct inode *new_dir,
               const struct qstr *new_name, struct inode *inode) {
  u32 dev = BPF_CORE_READ(new_dir, i_sb, s_dev);
  if (!monitored(dev)) return 0;
  struct tvl_file_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;
  e->s_dev = dev;
  e->event_type = FS_RENAME;
  e->old_parent_ino = BPF_CORE_READ(old_dir, i_ino);
  bpf_probe_read_kernel_str(e->old_name, sizeof(e->old_name), BPF_CORE_READ(old_name, name));
  e->parent_ino = BPF_CORE_READ(new_dir, i_ino);
  bpf_probe_read_kernel_str(e->name, sizeof(e->name), BPF_CORE_READ(new_name, name));
  e->file_mode = BPF_CORE_READ(inode, i_mode);
  e->ino = BPF_CORE_READ(inode, i_ino);
  bpf_ringbuf_submit(e, 0);
  return 0;
}

SEC("kprobe/vfs_write")
int BPF_KPROBE(kprobe_vfs_write, struct file *file) {
  u32 dev = BPF_CORE_READ(file, f_inode, i_sb, s_dev);
  if (!monitored(dev)) return 0;
  struct tvl_write_event *e = bpf_ringbuf_reserve(&write_events, sizeof(*e), 0);
  if (!e) return 0;
  e->s_dev = dev;
  e->event_type = FS_WRITE;
  e->ino = BPF_CORE_READ(file, f_inode, i_ino);
  bpf_ringbuf_submit(e, 0);
  return 0;
}
