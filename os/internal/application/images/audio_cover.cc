/*
 * Extracts the embedded cover picture of an audio file given by an open descriptor. ReadAudioCover
 * opens the file anew, lets TagLib determine the format and passes the result to CoverOf, which
 * picks the tag reader for that format. The readers return raw picture bytes, and an empty string
 * means no picture; ReadAudioCover turns that into its own error, distinct from the one for
 * unreadable files.
 */
#include "os/internal/application/images/audio_cover.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace tvl::images {

namespace {

// Built with the length, because picture data can hold zero bytes.
std::string Bytes(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

// The front cover when tagged as such, else the first picture.
std::string FromID3v2(TagLib::ID3v2::Tag* tag) {
  if (!tag) return {};
  const auto& frames = tag->frameListMap()["APIC"];
  std::string first;
  for (auto* f : frames) {
    auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
    // An empty picture is passed over, even one marked as front cover, so it cannot hide a later
    // usable one.
    if (!pic || pic->picture().isEmpty()) continue;
    if (pic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) return Bytes(pic->picture());
    if (first.empty()) first = Bytes(pic->picture());
  }
  return first;
}

std::string FromPictures(const TagLib::List<TagLib::FLAC::Picture*>& list) {
  std::string first;
  for (auto* p : list) {
    if (!p || p->data().isEmpty()) continue;
    if (p->type() == TagLib::FLAC::Picture::FrontCover) return Bytes(p->data());
    if (first.empty()) first = Bytes(p->data());
  }
  return first;
}

std::string FromXiph(TagLib::Ogg::XiphComment* c) { return c ? FromPictures(c->pictureList()) : std::string(); }

std::string CoverOf(TagLib::File* f) {
  if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*>(f)) return FromID3v2(mp3->ID3v2Tag());
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f)) {
    // A FLAC file can hold pictures in its own blocks, in the Xiph comment or in an ID3v2 tag; the
    // later places are read only while nothing was found.
    std::string c = FromPictures(flac->pictureList());
    if (c.empty()) c = FromXiph(flac->xiphComment());
    if (c.empty()) c = FromID3v2(flac->ID3v2Tag());
    return c;
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    auto* tag = mp4->tag();
    if (!tag || !tag->contains("covr")) return {};
    for (const auto& art : tag->item("covr").toCoverArtList())
      if (!art.data().isEmpty()) return Bytes(art.data());
    return {};
  }
  if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(f)) return FromXiph(vorbis->tag());
  if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(f)) return FromXiph(opus->tag());
  if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    auto* tag = asf->tag();
    if (!tag || !tag->contains("WM/Picture")) return {};
    for (const auto& a : tag->attribute("WM/Picture")) {
      auto p = a.toPicture();
      if (p.isValid() && !p.picture().isEmpty()) return Bytes(p.picture());
    }
    return {};
  }
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) return FromID3v2(wav->ID3v2Tag());
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) return FromID3v2(aiff->tag());
  // Other formats, APE for instance, give no bytes and so end as kErrAudioNoCover.
  return {};
}

}  // namespace

Result<std::string> ReadAudioCover(int fd) {
  // TagLib's stream owns (and closes) its descriptor: it gets a fresh description of
  // the same file, so the caller's offset and descriptor are untouched.
  int own = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) return Err(std::string(kErrAudioRead));
  TagLib::FileStream stream(own, true);
  if (!stream.isOpen()) {
    ::close(own);
    return Err(std::string(kErrAudioRead));
  }
  // Declared after stream, so it is destroyed first and does not outlive what it reads from. The
  // false leaves out the audio properties, which a cover does not need.
  TagLib::FileRef ref(&stream, false);
  if (ref.isNull() || !ref.file()->isValid()) return Err(std::string(kErrAudioRead));
  // The bytes are copied out, so the result does not depend on the TagLib objects that end with
  // this function.
  std::string cover = CoverOf(ref.file());
  if (cover.empty()) return Err(std::string(kErrAudioNoCover));
  return cover;
}

}  // namespace tvl::images
