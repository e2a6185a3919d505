// The CLIP byte-pair tokenizer: text in, 77 token ids out.
//
// Its data lie in a folder beside the model name ("model/clip_tokenizer/"):
// "vocab.json" (token -> id) and "merges.txt" (one merge "a b" a line, ranked by
// order, an optional "#version" first line). The text is cleaned as CLIP cleans it
// (HTML entities, runs of white space, lower case), split with CLIP's pattern
// (special tokens, English contractions, runs of letters, single digits, runs of
// other symbols), each chunk mapped byte by byte onto CLIP's printable alphabet,
// merged by rank with "</w>" closing the word, and framed by <|startoftext|> and
// <|endoftext|>; longer texts are cut so that the last id is <|endoftext|>, shorter
// ones padded with 0. A run of letters or of other symbols longer than
// kMaxChunkChars characters is taken as several chunks of at most that length, so a
// text made of one endless word costs no more than any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/runtime/infer.h"
#include "common/tvlerrors/error.h"

namespace tvl::ai {

inline constexpr std::size_t kClipContextLength = 77;
inline constexpr std::size_t kMaxChunkChars = 256;
inline constexpr std::size_t kMaxCachedChunkBytes = 64;

class ClipTokenizer {
 public:
  // Loads "vocab.json" and "merges.txt" from folder; an error names the file.
  static Result<std::unique_ptr<ClipTokenizer>> Load(const std::string& folder);
  ClipTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                std::vector<std::pair<std::string, std::string>> merges);

  // The 77 ids of text. Thread-safe.
  std::vector<std::int64_t> Encode(const std::string& text) const;
  // The first max_ids ids of text's chunks alone, without framing or padding; only
  // as much of the text is worked on as those ids need. Thread-safe.
  std::vector<std::int64_t> EncodeChunks(const std::string& text, std::size_t max_ids = SIZE_MAX) const;

  // CLIP's clean-up: HTML entities, white space runs, trim, lower case; at most
  // max_chars characters of the result are kept.
  static std::string Clean(const std::string& text, std::size_t max_chars = SIZE_MAX);
  // CLIP's split of a cleaned text into chunks, the first max_chunks of them.
  static std::vector<std::string> Split(const std::string& cleaned, std::size_t max_chunks = SIZE_MAX);

 private:
  std::string Bpe(const std::string& chunk) const;
  std::int64_t Id(const std::string& token) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::map<std::pair<std::string, std::string>, std::size_t> ranks_;
  std::int64_t sot_, eot_;
  mutable std::mutex cache_mu_;
  mutable std::unordered_map<std::string, std::string> cache_;
};

}  // namespace tvl::ai

namespace tvl::ai::infer {
// The tokenizer as a compiled model: input a string tensor of shape {1}, output 0
// an i64 tensor {1, 77}. Throws when the folder's files cannot be loaded.
std::shared_ptr<const CompiledModelImpl> CompileClipTokenizer(const std::string& folder);
}  // namespace tvl::ai::infer
