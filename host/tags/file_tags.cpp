/*
 * Reads and sets the tempo and key fields of audio files through TagLib. ReadTempoKey and
 * WriteTempoKey both run through Apply, which chooses the format from the file name, opens and
 * checks the file, then hands it to the function for that format. A null values pointer means
 * reading throughout, and a dry run becomes a read once the checks for writing have passed. Each
 * format's function records the old fields before it sets new ones, so a write also reports what
 * it replaced.
 */
#include "host/tags/file_tags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

namespace brenn {

namespace {

enum class Kind { kNone, kMp3, kFlac, kVorbis, kOpus, kMp4, kWavPack };

const char kMp4Key[] = "----:com.apple.iTunes:initialkey";

Kind KindOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, so "a.b/song" has no
  // extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return Kind::kNone;
  std::string ext = path.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == "mp3") return Kind::kMp3;
  if (ext == "flac") return Kind::kFlac;
  if (ext == "ogg" || ext == "oga") return Kind::kVorbis;
  if (ext == "opus") return Kind::kOpus;
  if (ext == "m4a" || ext == "mp4" || ext == "m4b") return Kind::kMp4;
  if (ext == "wv") return Kind::kWavPack;
  return Kind::kNone;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kMp3: return "MP3";
    case Kind::kFlac: return "FLAC";
    case Kind::kVorbis: return "Ogg Vorbis";
    case Kind::kOpus: return "Opus";
    case Kind::kMp4: return "MP4";
    case Kind::kWavPack: return "WavPack";
    default: return "audio";
  }
}

// Halves round away from zero: 127.5 becomes "128".
std::string WholeBpm(double bpm) { return std::to_string(long(std::lround(bpm))); }
std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }
TagLib::String Str(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// A file nobody may write (no write bit), which even root leaves alone: its
// owner marked it so.
bool MarkedReadOnly(const std::string& path) {
  struct stat st {};
  // A failed stat counts as not marked, leaving the decision to TagLib's own readOnly check.
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// --- the fields of each kind of tag ---

std::string Id3Text(TagLib::ID3v2::Tag* tag, const char* id) {
  const auto& frames = tag->frameListMap()[id];
  return frames.isEmpty() ? "" : Utf8(frames.front()->toString());
}

void SetId3Text(TagLib::ID3v2::Tag* tag, const char* id, const std::string& value) {
  // Removing every frame with this id first leaves exactly one afterwards, even if the file held
  // duplicates.
  tag->removeFrames(id);
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  frame->setText(Str(value));
  // The tag takes ownership of the frame here, so it must not be deleted by this function.
  tag->addFrame(frame);
}

std::string XiphText(TagLib::Ogg::XiphComment* tag, const char* field) {
  const auto& fields = tag->fieldListMap();
  const auto found = fields.find(field);
  // A field may occur several times in a Xiph comment; only its first value is reported.
  return found == fields.end() || found->second.isEmpty() ? "" : Utf8(found->second.front());
}

std::string ApeText(TagLib::APE::Tag* tag, const char* field) {
  const auto& items = tag->itemListMap();
  const auto found = items.find(field);
  return found == items.end() ? "" : Utf8(found->second.toString());
}

TagValues ReadXiph(TagLib::Ogg::XiphComment* tag) {
  return tag ? TagValues{XiphText(tag, "BPM"), XiphText(tag, "INITIALKEY")} : TagValues{};
}

void WriteXiph(TagLib::Ogg::XiphComment* tag, const TempoKey& v) {
  // The last argument replaces all existing values of the field instead of adding another beside
  // them.
  if (v.tempoBpm > 0) tag->addField("BPM", Str(WholeBpm(v.tempoBpm)), true);
  if (!v.key.empty()) tag->addField("INITIALKEY", Str(v.key), true);
}

// Reads the fields of an open file and, unless values is null, sets them
// and saves; false when it cannot save.
bool ApplyMp3(TagLib::MPEG::File* f, const TempoKey* values, TagValues* before) {
  // The tag is created only for writing. A read of a file without one gets null and leaves *before
  // as the caller cleared it.
  TagLib::ID3v2::Tag* tag = f->ID3v2Tag(values != nullptr);
  if (tag) *before = {Id3Text(tag, "TBPM"), Id3Text(tag, "TKEY")};
  if (!values) return true;
  // The tag keeps its version: writing 2.4 into a 2.3 tag would rewrite every frame.
  const auto version = tag->header()->majorVersion() == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
  if (values->tempoBpm > 0) SetId3Text(tag, "TBPM", WholeBpm(values->tempoBpm));
  if (!values->key.empty()) SetId3Text(tag, "TKEY", values->key);
  // Only the ID3v2 tag is written: StripNone leaves other tags in the file, and DoNotDuplicate
  // stops TagLib copying values between ID3v1 and ID3v2. A 2.3 tag goes out as 2.3, a newly made
  // one as 2.4.
  return f->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
}

bool ApplyMp4(TagLib::MP4::File* f, const TempoKey* values, TagValues* before) {
  TagLib::MP4::Tag* tag = f->tag();
  // A missing tag is an acceptable result for a read, with empty fields, but a failure for a
  // write.
  if (tag == nullptr) return values == nullptr;
  if (tag->contains("tmpo")) before->bpm = std::to_string(tag->item("tmpo").toInt());
  // The list is tested as well as the key, since front() on an empty list is not allowed.
  if (tag->contains(kMp4Key) && !tag->item(kMp4Key).toStringList().isEmpty())
    before->key = Utf8(tag->item(kMp4Key).toStringList().front());
  if (!values) return true;
  // tmpo holds an integer, so the tempo is rounded just as WholeBpm does for the text fields.
  if (values->tempoBpm > 0) tag->setItem("tmpo", TagLib::MP4::Item(int(std::lround(values->tempoBpm))));
  if (!values->key.empty()) tag->setItem(kMp4Key, TagLib::MP4::Item(TagLib::StringList(Str(values->key))));
  return f->save();
}

bool ApplyWavPack(TagLib::WavPack::File* f, const TempoKey* values, TagValues* before) {
  // As with MP3, an APE tag is made only when there is something to write.
  TagLib::APE::Tag* tag = f->APETag(values != nullptr);
  if (tag) *before = {ApeText(tag, "BPM"), ApeText(tag, "INITIALKEY")};
  if (!values) return true;
  if (values->tempoBpm > 0) tag->addValue("BPM", Str(WholeBpm(values->tempoBpm)), true);
  if (!values->key.empty()) tag->addValue("INITIALKEY", Str(values->key), true);
  return f->save();
}

// Shared by FLAC, Ogg Vorbis and Opus, whose file classes differ but whose tags are all Xiph
// comments. The caller passes the tag because each class has its own way to get it; null reads as
// empty fields.
template <class File>
bool ApplyXiph(File* f, TagLib::Ogg::XiphComment* tag, const TempoKey* values, TagValues* before) {
  *before = ReadXiph(tag);
  if (!values) return true;
  if (tag == nullptr) return false;
  WriteXiph(tag, *values);
  return f->save();
}

// Opens path as its kind, then reads (values null) or writes the fields.
bool Apply(const std::string& path, const TempoKey* values, bool dryRun, TagValues* before, std::string* error) {
  const Kind kind = KindOf(path);
  if (kind == Kind::kNone) {
    *error = "brenn writes tags in MP3, FLAC, Ogg Vorbis, Opus, M4A and WavPack files only";
    return false;
  }
  std::unique_ptr<TagLib::File> file;
  switch (kind) {
    // The false here and below skips reading the audio properties, which tags do not need.
    case Kind::kMp3: file = std::make_unique<TagLib::MPEG::File>(path.c_str(), false); break;
    case Kind::kFlac: file = std::make_unique<TagLib::FLAC::File>(path.c_str(), false); break;
    case Kind::kVorbis: file = std::make_unique<TagLib::Ogg::Vorbis::File>(path.c_str(), false); break;
    case Kind::kOpus: file = std::make_unique<TagLib::Ogg::Opus::File>(path.c_str(), false); break;
    case Kind::kMp4: file = std::make_unique<TagLib::MP4::File>(path.c_str(), false); break;
    default: file = std::make_unique<TagLib::WavPack::File>(path.c_str(), false); break;
  }
  if (!file->isOpen()) {
    *error = "cannot open the file";
    return false;
  }
  // The extension alone chose the class, so this catches content that does not match the name,
  // such as a FLAC file called .mp3.
  if (!file->isValid()) {
    *error = std::string("not a file TagLib reads as ") + KindName(kind);
    return false;
  }
  // This tests values and not write, so that a dry run reports a read-only file too.
  if (values != nullptr && (file->readOnly() || MarkedReadOnly(path))) {
    *error = "read-only file: its tags cannot be written";
    return false;
  }
  // From here on a dry run is a plain read: *before is filled, but no tag is created and nothing
  // is saved.
  const TempoKey* write = dryRun ? nullptr : values;
  bool ok = false;
  // The casts rely on the object made in the first switch, so both switches must change together;
  // a kind added to only one would reach the WavPack default in the other.
  switch (kind) {
    case Kind::kMp3: ok = ApplyMp3(static_cast<TagLib::MPEG::File*>(file.get()), write, before); break;
    case Kind::kFlac: {
      auto* f = static_cast<TagLib::FLAC::File*>(file.get());
      // A FLAC file may have no Xiph comment, so one is requested only when writing.
      ok = ApplyXiph(f, f->xiphComment(write != nullptr), write, before);
      break;
    }
    case Kind::kVorbis: {
      auto* f = static_cast<TagLib::Ogg::Vorbis::File*>(file.get());
      ok = ApplyXiph(f, f->tag(), write, before);
      break;
    }
    case Kind::kOpus: {
      auto* f = static_cast<TagLib::Ogg::Opus::File*>(file.get());
      ok = ApplyXiph(f, f->tag(), write, before);
      break;
    }
    case Kind::kMp4: ok = ApplyMp4(static_cast<TagLib::MP4::File*>(file.get()), write, before); break;
    default: ok = ApplyWavPack(static_cast<TagLib::WavPack::File*>(file.get()), write, before); break;
  }
  // With write null every format function returns true, so this is reached only when really
  // writing.
  if (!ok) *error = "TagLib could not save the tags";
  return ok;
}

}  // namespace

bool TaggableName(const std::string& path) { return KindOf(path) != Kind::kNone; }

// *before is cleared first, so a failure ahead of the tag access leaves it empty, not stale. With
// tempo 0 and an empty key no field is set, yet a real write still saves the file.
bool WriteTempoKey(const std::string& path, const TempoKey& values, bool dryRun, TagValues* before,
                   std::string* error) {
  *before = TagValues();
  return Apply(path, &values, dryRun, before, error);
}

bool ReadTempoKey(const std::string& path, TagValues* values, std::string* error) {
  *values = TagValues();
  // With null values the dryRun argument has no effect, and the read-only check is skipped, so
  // protected files can still be read.
  return Apply(path, nullptr, false, values, error);
}

}  // namespace brenn
