// File metadata: the per-pool metadata rows, the file records of listings, file-change
// events for apps, listing options, small trash/restore/sync request records and the
// thumbnail kinds. All times are milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"

namespace tvl::osconst {
using FileEventType = int64_t;      // kind of a file change (values owned by the file layer)
using MediaType = std::string;      // "all", "text", "image", "audio", "video", ...
using UnixFileOperator = std::string;
}  // namespace tvl::osconst

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// Table base names of the per-pool metadata tables.
inline constexpr std::string_view kTableMetaEdge = "tarve_meta_edge";
inline constexpr std::string_view kTableMetaNode = "tarve_meta_node";
inline constexpr std::string_view kTableMetaTrash = "tarve_meta_trash";

// The table of `base` for pool `pool`: the base name for "" and "syspool", else
// base + "_" + pool (tarve_meta_edge_tank).
std::string DynamicTableName(std::string_view base, std::string_view pool);

// The per-pool tables: TableName() gives the base name, DynamicTable(pool) the table of
// one pool. TarveEdge, TarveNode and TarveTrash satisfy it.
template <class T>
concept IDynamicTable = requires(std::string_view pool) {
  { T::TableName() } -> std::convertible_to<std::string>;
  { T::DynamicTable(pool) } -> std::convertible_to<std::string>;
};

// Common key and time columns of several rows.
struct Model {
  uint64_t ID = 0;
  int64_t CreatedAt = 0;  // ms
  int64_t UpdatedAt = 0;  // ms
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("id", &Model::ID), F("createdAt", &Model::CreatedAt), F("updatedAt", &Model::UpdatedAt));
  }
};

// One directory entry (a name in a folder). Only "id" has a JSON name of its own.
struct TarveEdge {
  uint64_t ID = 0;
  uint64_t Inode = 0;
  uint64_t Parent = 0;
  uint8_t Type = 0;
  std::string Name;
  std::string FullPath;
  std::string ParentPath;
  std::string MimeGroup;
  std::string MimeDetail;
  bool OtherMime = false;
  std::string Ext;
  int64_t Atime = 0;
  int64_t Mtime = 0;
  int64_t Ctime = 0;
  int64_t Length = 0;
  bool HasAvatar = false;
  uint8_t Ignore = 0;

  static std::string TableName() { return std::string(kTableMetaEdge); }
  static std::string DynamicTable(std::string_view pool) { return DynamicTableName(kTableMetaEdge, pool); }
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = TarveEdge;
    return std::make_tuple(F("id", &T::ID), F("Inode", &T::Inode), F("Parent", &T::Parent), F("Type", &T::Type),
                           F("Name", &T::Name), F("FullPath", &T::FullPath), F("ParentPath", &T::ParentPath),
                           F("MimeGroup", &T::MimeGroup), F("MimeDetail", &T::MimeDetail),
                           F("OtherMime", &T::OtherMime), F("Ext", &T::Ext), F("Atime", &T::Atime),
                           F("Mtime", &T::Mtime), F("Ctime", &T::Ctime), F("Length", &T::Length),
                           F("HasAvatar", &T::HasAvatar), F("Ignore", &T::Ignore));
  }
};

// One file content (one inode). No JSON names of its own.
struct TarveNode {
  uint64_t Inode = 0;
  std::string Hash1;
  std::string Hash2;
  std::string Hash3;
  std::string OwnerUsername;

  static std::string TableName() { return std::string(kTableMetaNode); }
  static std::string DynamicTable(std::string_view pool) { return DynamicTableName(kTableMetaNode, pool); }
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = TarveNode;
    return std::make_tuple(F("Inode", &T::Inode), F("Hash1", &T::Hash1), F("Hash2", &T::Hash2),
                           F("Hash3", &T::Hash3), F("OwnerUsername", &T::OwnerUsername));
  }
};

// One trashed file.
struct TarveTrash : Model {
  uint64_t Inode = 0;
  std::string LastFullPath;  // the path before deletion

  static std::string TableName() { return std::string(kTableMetaTrash); }
  static std::string DynamicTable(std::string_view pool) { return DynamicTableName(kTableMetaTrash, pool); }
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(E<Model>(), F("Inode", &TarveTrash::Inode), F("LastFullPath", &TarveTrash::LastFullPath));
  }
};

// File kind codes of TarveEdge::Type and TarveFileBasicInfoV2::Type.
enum FileKindCode : uint8_t {
  kKindOther = 0,
  kKindRegular = 1,
  kKindDir = 2,
  kKindCharDevice = 3,
  kKindBlockDevice = 4,
  kKindNamedPipe = 5,
  kKindSocket = 6,
  kKindSymlink = 7,
};

// The kind and permission bits that the file-info view reports.
struct FileMode {
  enum class Kind { kNone, kIrregular, kRegular, kDir, kDevice, kNamedPipe, kSocket, kSymlink };
  Kind kind = Kind::kNone;
  uint32_t perm = 0;  // 0664, 0755, or 0 for unknown codes
  bool IsDir() const { return kind == Kind::kDir; }
  bool operator==(const FileMode&) const = default;
};

// Mode of a file kind code: 2 -> directory 0755; 0..7 -> their kind with 0664;
// 8 and above -> no bits at all.
FileMode ModeOfKind(uint8_t code);

// A file as listings return it.
struct TarveFileBasicInfoV2 {
  uint64_t Id = 0;  // the inode
  std::string Name;
  uint8_t Type = 0;
  bool IsDir = false;
  std::string ParentPath;  // not serialised
  std::string FullPath;    // not serialised
  std::string Mime;
  int64_t Atime = 0;
  int64_t Mtime = 0;
  int64_t Ctime = 0;
  int64_t Size = 0;
  bool HasAvatar = false;
  std::string UFI;   // filled by the caller
  std::string PUFI;  // filled by the caller

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = TarveFileBasicInfoV2;
    return std::make_tuple(F("id", &T::Id), F("name", &T::Name), F("type", &T::Type), F("isDir", &T::IsDir),
                           F("mime", &T::Mime), F("atime", &T::Atime), F("mtime", &T::Mtime),
                           F("ctime", &T::Ctime), F("size", &T::Size), F("hasAvatar", &T::HasAvatar),
                           O("ufi", &T::UFI), O("pufi", &T::PUFI));
  }
};

// A file with its hashes, owner and caller-attached extras.
struct TarveFileDetailInfoV2 : TarveFileBasicInfoV2 {
  std::string Hash1;
  std::string Hash2;
  std::string Hash3;
  std::string Owner;
  nlohmann::json EventList;  // app events attached by the caller
  int64_t ShareDownloads = 0;

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = TarveFileDetailInfoV2;
    return std::make_tuple(E<TarveFileBasicInfoV2>(), F("hash1", &T::Hash1), F("hash2", &T::Hash2),
                           F("hash3", &T::Hash3), F("owner", &T::Owner), O("eventList", &T::EventList),
                           O("shareDownloads", &T::ShareDownloads));
  }
};

// The file-info view of a listed record (for the virtual file system's entries).
class FileInfoView {
 public:
  explicit FileInfoView(const TarveFileBasicInfoV2& info) : info_(info) {}
  const std::string& Name() const { return info_.Name; }
  int64_t Size() const { return info_.Size; }
  bool IsDir() const { return info_.IsDir; }
  FileMode Mode() const { return ModeOfKind(info_.Type); }
  // Mtime read as milliseconds since the epoch.
  std::chrono::system_clock::time_point ModTime() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(info_.Mtime));
  }
  const void* Sys() const { return nullptr; }
  const TarveFileBasicInfoV2& Info() const { return info_; }

 private:
  const TarveFileBasicInfoV2& info_;
};

// A directory entry of the virtual file system (implemented by the core server's
// backends).
class TvlDirEntry {
 public:
  virtual ~TvlDirEntry() = default;
  virtual Result<TarveFileBasicInfoV2> Info() const = 0;
  virtual bool IsDir() const = 0;
  virtual std::string Name() const = 0;
};

// A file change as apps receive it.
struct FileEvent {
  std::optional<UserGroupNamespace> UGN;
  std::string SrcUFI;
  std::string UFI;
  uint64_t Inode = 0;
  osconst::FileEventType Action = 0;
  bool WithAvatar = false;
  bool Manual = false;          // not serialised
  std::string SrcFullPath;      // not serialised
  std::string FullPath;         // not serialised
  std::string AppCodeLimit;     // not serialised

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FileEvent;
    return std::make_tuple(F("ugn", &T::UGN), F("srcUfi", &T::SrcUFI), F("ufi", &T::UFI), F("inode", &T::Inode),
                           F("action", &T::Action), F("withAvatar", &T::WithAvatar));
  }
};

// The filters and paging of a listing query, shared by both forms below.
struct FileListFilter {
  bool ShowHidden = false;
  std::string MimeGroup;
  std::string MimeDetail;
  std::string OrderBy;
  bool OrderASC = false;
  bool SearchAll = false;
  std::string NameSearch;
  osconst::MediaType MediaType;
  std::vector<std::string> Exts;
  bool Recursion = false;
  bool OnlyDir = false;
  bool OnlyFile = false;
  bool Streaming = false;
  int64_t Skip = 0;
  int64_t Limit = 0;

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FileListFilter;
    return std::make_tuple(F("showHidden", &T::ShowHidden), F("mimeGroup", &T::MimeGroup),
                           F("mimeDetail", &T::MimeDetail), F("orderBy", &T::OrderBy),
                           F("orderASC", &T::OrderASC), F("searchAll", &T::SearchAll),
                           F("nameSearch", &T::NameSearch), F("mediaType", &T::MediaType), F("exts", &T::Exts),
                           F("recursion", &T::Recursion), F("onlyDir", &T::OnlyDir), F("onlyFile", &T::OnlyFile),
                           F("streaming", &T::Streaming), F("skip", &T::Skip), F("limit", &T::Limit));
  }
};

// A listing query of the OS service.
struct FileListOptions : FileListFilter {
  std::optional<UserGroupNamespace> UGN;
  uint64_t ParentInode = 0;
  std::string ParentPath;
  int64_t Page = 0;
  int64_t PageSize = 0;

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FileListOptions;
    return std::make_tuple(F("ugn", &T::UGN), F("parentInode", &T::ParentInode), F("parentPath", &T::ParentPath),
                           F("page", &T::Page), F("pageSize", &T::PageSize), E<FileListFilter>());
  }
};

// A listing query of the core server (folders named by UFI; marker paging).
struct FileListOptionsV2 : FileListFilter {
  std::optional<UserGroupNamespace> UGN;
  std::string PUFI;
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string NextMarker;

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FileListOptionsV2;
    return std::make_tuple(F("ugn", &T::UGN), F("pufi", &T::PUFI), F("page", &T::Page), F("pageSize", &T::PageSize),
                           F("nextMarker", &T::NextMarker), E<FileListFilter>());
  }
};

struct OperateTrashParam {
  std::vector<std::string> UFIs;
  std::vector<std::string> Paths;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("ufis", &OperateTrashParam::UFIs), F("paths", &OperateTrashParam::Paths));
  }
};

struct MvTrashFileParam {
  std::string OldPath;
  std::string NewPath;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("OldPath", &MvTrashFileParam::OldPath), F("NewPath", &MvTrashFileParam::NewPath));
  }
};

struct RestoreMetaParam {
  std::string UFI;
  bool OnlyMeta = false;
  std::string PoolName;    // not serialised
  std::string RestoreDir;  // not serialised
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("ufi", &RestoreMetaParam::UFI), F("onlyMeta", &RestoreMetaParam::OnlyMeta));
  }
};

struct UnixFileOperateReq {
  std::optional<UserGroupNamespace> UGN;
  osconst::UnixFileOperator Operator;
  nlohmann::json Param;  // raw JSON
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UnixFileOperateReq;
    return std::make_tuple(F("ugn", &T::UGN), F("operator", &T::Operator), F("param", &T::Param));
  }
};

struct SyncSpaceParam {
  uint64_t SpaceID = 0;
  std::optional<UserGroupNamespace> UGN;
  std::string UFI;
  std::string IgnoreRule;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SyncSpaceParam;
    return std::make_tuple(F("spaceId", &T::SpaceID), F("ugn", &T::UGN), F("ufi", &T::UFI),
                           F("ignoreRule", &T::IgnoreRule));
  }
};

struct SyncSpaceInfo : SyncSpaceParam {
  int64_t Total = 0;
  int64_t TotalSize = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(E<SyncSpaceParam>(), F("total", &SyncSpaceInfo::Total),
                           F("totalSize", &SyncSpaceInfo::TotalSize));
  }
};

struct SyncTraceInfo {
  std::string UFI;
  std::string Ssrid;
  std::string Fcid;
  int64_t Version = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SyncTraceInfo;
    return std::make_tuple(F("ufi", &T::UFI), F("ssrid", &T::Ssrid), F("fcid", &T::Fcid), F("version", &T::Version));
  }
};

struct SnapshotDiffInfo {
  int64_t ChangeTime = 0;
  std::string ChangeType;
  std::string Path;
  std::string NewPath;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SnapshotDiffInfo;
    return std::make_tuple(O("changeTime", &T::ChangeTime), O("changeType", &T::ChangeType), O("path", &T::Path),
                           O("newPath", &T::NewPath));
  }
};

// The kind of a thumbnail: "pixel128", "pixel256", "pixel1024", "raw", "pixel<N>",
// "scalex<N>". Serialised as its text.
struct ThumbnailType {
  std::string value;

  ThumbnailType() = default;
  ThumbnailType(std::string v) : value(std::move(v)) {}  // NOLINT: a text type
  ThumbnailType(const char* v) : value(v) {}              // NOLINT

  // Edge length in pixels; 256 when the number after the prefix does not parse and
  // for any other text ("raw" included).
  int ToPixel() const;
  bool IsScaleX() const;
  // The cache file of this kind inside `dir`.
  std::string ToCacheFilePath(std::string_view dir) const;
  bool operator==(const ThumbnailType&) const = default;
};
inline void to_json(nlohmann::json& j, const ThumbnailType& t) { j = t.value; }
inline void from_json(const nlohmann::json& j, ThumbnailType& t) { j.get_to(t.value); }

inline constexpr std::string_view kThumbPixel128 = "pixel128";
inline constexpr std::string_view kThumbPixel256 = "pixel256";
inline constexpr std::string_view kThumbPixel1024 = "pixel1024";
inline constexpr std::string_view kThumbRaw = "raw";

static_assert(IDynamicTable<TarveEdge> && IDynamicTable<TarveNode> && IDynamicTable<TarveTrash>);

}  // namespace tvl::osentity
