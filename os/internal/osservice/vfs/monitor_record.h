// The file records of the kernel file monitor, as every event source gives them: a
// creation, removal or rename of an entry on a monitored file system, with the entry's
// mode, names and inode numbers. The pool file system turns each record into a
// RawFileEvent for the file-event stream.
#pragma once

#include <cstdint>
#include <string>

namespace tvl::vfs {

enum FileEventType : uint8_t {
  kFsCreate = 1,
  kFsDelete = 2,
  kFsRename = 3,
  kFsWrite = 4,
};

struct FileRecord {
  uint32_t s_dev = 0;  // the monitored file system's number in the device map
  uint8_t event_type = 0;
  uint16_t file_mode = 0;       // type bits and permissions of the entry
  uint64_t old_parent_ino = 0;  // rename only
  std::string old_name;         // rename only
  uint64_t parent_ino = 0;      // the (new) parent folder
  std::string name;             // the (new) name
  uint64_t ino = 0;             // the entry
  std::string full_path;        // create only: from the monitored root, "/a/b/c.txt"
};

// The file type code of a mode word: 1 regular file, 2 folder, 3 character device,
// 4 block device, 5 FIFO, 6 socket, 7 symbolic link, 0 anything else.
inline uint8_t FileTypeOfMode(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x2000: return 3;
    case 0x6000: return 4;
    case 0x1000: return 5;
    case 0xC000: return 6;
    case 0xA000: return 7;
    default: return 0;
  }
}

}  // namespace tvl::vfs
