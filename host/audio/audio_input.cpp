#include "host/audio/audio_input.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/audio/ffmpeg_reader.h"
#include "host/audio/reasons.h"
#include "host/audio/sample_conversion.h"

// libsndfile reads MPEG audio through libmpg123 and leaves its decoders
// printing notes and errors ("[src/libmpg123/parse.c:...] error: ...") on
// standard error, where they break into the program's own lines and its
// progress bar; libsndfile passes no parameter on to them. This definition
// comes before libmpg123's in the dynamic linker's order (the program
// exports it, libsndfile asks for it): it makes the decoder with
// libmpg123's own function and sets MPG123_QUIET on it, which silences
// every message. libsndfile still learns of every failure from the return
// values.
extern "C" __attribute__((visibility("default"))) void* mpg123_new(const char* decoder, int* error) {
  using NewFn = void* (*)(const char*, int*);
  using ParamFn = int (*)(void*, int, long, double);
  static const NewFn make = reinterpret_cast<NewFn>(dlsym(RTLD_NEXT, "mpg123_new"));
  static const ParamFn param = [] {
    void* p = dlsym(RTLD_NEXT, "mpg123_param2");  // the name of libmpg123 1.26 on
    return reinterpret_cast<ParamFn>(p ? p : dlsym(RTLD_NEXT, "mpg123_param"));
  }();
  constexpr int kAddFlags = 2;    // MPG123_ADD_FLAGS
  constexpr long kQuiet = 0x20;   // MPG123_QUIET
  constexpr int kFailed = -1;     // MPG123_ERR
  if (!make) {
    if (error) *error = kFailed;
    return nullptr;
  }
  void* handle = make(decoder, error);
  if (handle && param) param(handle, kAddFlags, kQuiet, 0.0);
  return handle;
}

namespace brenn {

namespace {

// The extensions libsndfile guesses a headerless format from.
bool HasHeaderlessExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {"au", "snd", "vox", "vox8", "vox6", "gsm", "mp3"})
    if (ext == e) return true;
  return false;
}

// libsndfile reports a failed open, and its format tables, through one
// error state for the whole process: those calls, and the reading of that
// state, are made under this lock so that every file gets its own reason.
std::mutex g_sndfileGlobalState;

// libsndfile on the file's descriptor: a duplicate of it, which libsndfile
// closes (also when it fails). The duplicate shares the position, which only
// libsndfile moves: every other reader of a regular file reads with pread.
SNDFILE* OpenSndfile(const InputFile& file, SF_INFO* info, int* code, std::string* reason) {
  std::lock_guard<std::mutex> lock(g_sndfileGlobalState);
  const int fd = fcntl(file.Descriptor(), F_DUPFD_CLOEXEC, 0);
  SNDFILE* f = fd >= 0 ? sf_open_fd(fd, SFM_READ, info, SF_TRUE) : nullptr;
  if (fd < 0) {
    *code = SF_ERR_SYSTEM;
    *reason = std::strerror(errno);
  } else if (!f) {
    *code = sf_error(nullptr);
    *reason = sf_strerror(nullptr);
  }
  // A header libsndfile does not know is tried by the file's extension as
  // one of the headerless formats it knows that way (raw u-law .au and
  // .snd, .vox, .gsm, an MPEG stream without a tag in .mp3): that guess
  // needs the name, so such a file, and only such a file, is handed to
  // libsndfile once more by its name.
  // A guess that fails leaves the format unrecognised (random bytes named
  // .mp3 are no MPEG stream), so that FFmpeg is tried next.
  if (!f && *code == SF_ERR_UNRECOGNISED_FORMAT && file.IsRegular() && HasHeaderlessExtension(file.Path())) {
    *info = SF_INFO{};
    f = sf_open(file.Path().c_str(), SFM_READ, info);
  }
  return f;
}

// Feeds n frames to a converter (input nullptr: the end, drain it) and
// appends everything it gives to out.
bool Convert(soxr_t s, const double* input, size_t n, size_t channels, double ratio,
             std::vector<double>* scratch, std::vector<double>* out, std::string* error) {
  size_t offset = 0;
  for (;;) {
    const size_t room = size_t(double(input ? n - offset : 4096) * ratio) + 256;
    scratch->resize(room * channels);
    size_t used = 0, produced = 0;
    const soxr_error_t err = soxr_process(s, input ? input + offset * channels : nullptr,
                                          input ? n - offset : 0, &used, scratch->data(), room, &produced);
    if (err) {
      *error = std::string("resampling failed: ") + err;
      return false;
    }
    out->insert(out->end(), scratch->begin(), scratch->begin() + std::ptrdiff_t(produced * channels));
    offset += used;
    if (input ? offset >= n : produced == 0) return true;
  }
}

constexpr sf_count_t kReadFrames = 4096;
// The samples one refill may hand to the resampler's output, whatever the
// rate ratio and the channel count: memory stays bounded by the chunk size.
constexpr size_t kRefillSamples = size_t(1) << 16;

SNDFILE* File(void* p) { return static_cast<SNDFILE*>(p); }
soxr_t Resampler(void* p) { return static_cast<soxr_t>(p); }

// Subtypes whose samples are integers of at most 32 bits: they are reduced
// to 16 bits by dropping low bits, which never clips.
bool IsIntegerSubtype(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
      return true;
    default:
      return false;
  }
}

std::string FormatName(int format) {
  std::lock_guard<std::mutex> lock(g_sndfileGlobalState);
  SF_FORMAT_INFO major{};
  major.format = format & SF_FORMAT_TYPEMASK;
  SF_FORMAT_INFO sub{};
  sub.format = format & SF_FORMAT_SUBMASK;
  std::string name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name
                         ? major.name
                         : "audio";
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) {
    name += ", ";
    name += sub.name;
  }
  return name;
}

// The codec of a libsndfile format by FFmpeg's short name, so that a file
// reads the same whichever reader reads it, and the bits of a PCM sample
// (0 for a compressed codec).
std::string SndfileCodec(int format, int* pcmBits) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int sub = format & SF_FORMAT_SUBMASK;
  const bool big = (format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG ||
                   ((format & SF_FORMAT_ENDMASK) == 0 && (major == SF_FORMAT_AIFF || major == SF_FORMAT_AU));
  const std::string end = big ? "be" : "le";
  *pcmBits = 0;
  if (major == SF_FORMAT_FLAC) return "flac";
  switch (sub) {
    case SF_FORMAT_PCM_S8: *pcmBits = 8; return "pcm_s8";
    case SF_FORMAT_PCM_U8: *pcmBits = 8; return "pcm_u8";
    case SF_FORMAT_PCM_16: *pcmBits = 16; return "pcm_s16" + end;
    case SF_FORMAT_PCM_24: *pcmBits = 24; return "pcm_s24" + end;
    case SF_FORMAT_PCM_32: *pcmBits = 32; return "pcm_s32" + end;
    case SF_FORMAT_FLOAT: *pcmBits = 32; return "pcm_f32" + end;
    case SF_FORMAT_DOUBLE: *pcmBits = 64; return "pcm_f64" + end;
    case SF_FORMAT_ULAW: *pcmBits = 8; return "pcm_mulaw";
    case SF_FORMAT_ALAW: *pcmBits = 8; return "pcm_alaw";
    case SF_FORMAT_VORBIS: return "vorbis";
    case SF_FORMAT_OPUS: return "opus";
    case SF_FORMAT_MPEG_LAYER_I: return "mp1";
    case SF_FORMAT_MPEG_LAYER_II: return "mp2";
    case SF_FORMAT_MPEG_LAYER_III: return "mp3";
    case SF_FORMAT_ALAC_16:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32: return "alac";
    case SF_FORMAT_IMA_ADPCM: return "adpcm_ima_wav";
    case SF_FORMAT_MS_ADPCM: return "adpcm_ms";
    case SF_FORMAT_GSM610: return "gsm";
    default: return "";
  }
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t Be32(const unsigned char* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// libsndfile quietly shortens a WAV or AIFF file whose data ends early; the
// outer chunk size still tells how long the file was meant to be.
bool ContainerTruncated(const InputFile& file) {
  const uint64_t fileSize = file.Size();
  unsigned char head[12];
  if (file.ReadAt(0, head, sizeof head) != int64_t(sizeof head)) return false;
  uint64_t declared = 0;
  if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    declared = Le32(head + 4);
  } else if (std::memcmp(head, "FORM", 4) == 0 &&
             (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
    declared = Be32(head + 4);
  } else {
    return false;
  }
  // 0 and 0xFFFFFFFF are written by streaming writers that never came back;
  // one byte of slack allows for a missing pad byte.
  if (declared == 0 || declared == 0xFFFFFFFFu) return false;
  return declared + 8 > fileSize + 1;
}

// An Ogg stream ends with a complete page flagged end-of-stream; a file cut
// short ends inside a page or before the last one.
bool OggTruncated(const InputFile& file) {
  const uint64_t fileSize = file.Size();
  unsigned char magic[4] = {0, 0, 0, 0};
  const bool isOgg = file.ReadAt(0, magic, 4) == 4 && std::memcmp(magic, "OggS", 4) == 0;
  const uint64_t tailSize = std::min<uint64_t>(fileSize, 27 + 255 + 255 * 255);
  std::vector<unsigned char> tail(tailSize);
  const bool got = isOgg && file.ReadAt(fileSize - tailSize, tail.data(), tail.size()) == int64_t(tail.size());
  if (!got) return false;
  for (size_t at = tail.size() < 27 ? 0 : tail.size() - 27 + 1; at-- > 0;) {
    if (std::memcmp(&tail[at], "OggS", 4) != 0 || tail[at + 4] != 0) continue;
    const size_t segments = tail[at + 26];
    if (at + 27 + segments > tail.size()) continue;
    size_t length = 27 + segments;
    for (size_t k = 0; k < segments; ++k) length += tail[at + 27 + k];
    if (at + length == tail.size()) return (tail[at + 5] & 0x04) == 0;
  }
  return true;
}

}  // namespace

bool IsAcceptedRate(int rate) {
  for (int r : kModuleRates)
    if (r == rate) return true;
  return false;
}

int ModuleRateFor(int inputRate) {
  if (inputRate <= 0) return 0;
  for (int r : kModuleRates)
    if (r >= inputRate) return r;
  return int(kModuleRates[kModuleRateCount - 1]);
}

std::string AcceptedRatesText() {
  std::string text;
  for (uint32_t i = 0; i < kModuleRateCount; ++i) {
    if (i > 0) text += i == kModuleRateCount - 1 ? " and " : ", ";
    text += std::to_string(kModuleRates[i]);
  }
  return text + " Hz";
}

AudioReader::~AudioReader() { Close(); }

void AudioReader::Close() {
  if (resampler_) soxr_delete(Resampler(resampler_));
  if (resampler2_) soxr_delete(Resampler(resampler2_));
  if (file_) sf_close(File(file_));
  resampler_ = resampler2_ = nullptr;
  file_ = nullptr;
  ffmpeg_.reset();
  input_.Close();
  pcm_ = PcmBuffer();
  pcmAt_ = 0;
  conversion_.clear();
}

uint64_t AudioReader::ClippedSamples() const {
  return clipped_ + (ffmpeg_ ? ffmpeg_->ClippedSamples() : 0);
}

bool AudioReader::Open(const std::string& path, bool resample, std::string* error) {
  ReadOptions options;
  options.resample = resample;
  return Open(path, options, error);
}

bool AudioReader::OpenWithFfmpeg(const std::string& sndfileReason, std::string* error) {
  if (!input_.IsRegular()) {
    *error = std::string(kNotAudio) + " from a pipe: only a regular file goes on to FFmpeg (" + kSndfileWords +
             sndfileReason + ")";
    return false;
  }
  ffmpeg_ = std::make_unique<FfmpegReader>();
  std::string why;
  if (!ffmpeg_->Open(input_, &why)) {
    ffmpeg_.reset();
    // Neither reads it: one plain reason, and both decoders' words after it.
    const std::string plain = std::string(kNotAudio) + " (";
    if (why.rfind(plain, 0) == 0)
      *error = plain + kSndfileWords + sndfileReason + "; " + why.substr(plain.size());
    else
      *error = why;
    return false;
  }
  info_.sampleRate = ffmpeg_->SampleRate();
  info_.channels = ffmpeg_->Channels();
  info_.frames = ffmpeg_->DeclaredFrames();
  info_.format = ffmpeg_->Format();
  info_.codec = ffmpeg_->Codec();
  info_.bitRate = ffmpeg_->BitRate();
  return true;
}

bool AudioReader::CreateResampler(const ReadOptions& options, std::string* error) {
  const int in = info_.sampleRate;
  outputRate_ = in;
  if (options.rate > 0) {
    outputRate_ = options.rate;
  } else if (!IsAcceptedRate(in)) {
    if (!options.resample) {
      *error = "sample rate " + std::to_string(in) +
               " Hz is not accepted without resampling (accepted: " + AcceptedRatesText() + ")";
      return false;
    }
    outputRate_ = ModuleRateFor(in);
  }
  const double nyquist = std::min(in, outputRate_) / 2.0;
  const bool limit = options.bandLimitHz > 0 && options.bandLimitHz < nyquist * 0.99;
  if (outputRate_ == in && !limit) return true;
  // libsoxr passes audio through unchanged when the rates are equal, so a
  // band limit at an unchanged rate goes through twice the rate and back.
  midRate_ = outputRate_ == in ? 2.0 * in : double(outputRate_);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  if (limit) {
    // The band a file of that lower rate kept: flat to 91.3% of it, nothing above.
    quality.passband_end = 0.913 * options.bandLimitHz / nyquist;
    quality.stopband_begin = options.bandLimitHz / nyquist;
  }
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(double(in), midRate_, unsigned(info_.channels), &err, &io, &quality, &runtime);
  if (s && !err && midRate_ != outputRate_) {
    const soxr_quality_spec_t plain = soxr_quality_spec(SOXR_HQ, 0);
    resampler2_ = soxr_create(midRate_, double(outputRate_), unsigned(info_.channels), &err, &io, &plain, &runtime);
  }
  if (!s || err) {
    if (s) soxr_delete(s);
    *error = "sample rate " + std::to_string(in) + " Hz cannot be converted to " +
             std::to_string(outputRate_) + " Hz (" + (err ? err : "libsoxr failed") + ")";
    return false;
  }
  resampler_ = s;
  if (outputRate_ != in) conversion_ = std::to_string(in) + " Hz resampled to " + std::to_string(outputRate_) + " Hz";
  if (limit) {
    char text[64];
    std::snprintf(text, sizeof text, "low-passed to %.0f Hz", options.bandLimitHz);
    conversion_ += (conversion_.empty() ? "" : ", ") + std::string(text);
  }
  return true;
}

void AudioReader::Reset() {
  Close();
  inputDone_ = flushed_ = false;
  integerSource_ = shortSource_ = false;
  checkLength_ = false;
  lengthSlack_ = 0;
  clipped_ = 0;
  inputFramesRead_ = 0;
  pending_.clear();
  pendingStart_ = 0;
}

bool AudioReader::CheckRate(const ReadOptions& options, std::string* error) const {
  if (options.rate > 0 && !IsAcceptedRate(options.rate)) {
    *error = "the rate " + std::to_string(options.rate) + " Hz is not one the module accepts (" +
             AcceptedRatesText() + ")";
    return false;
  }
  return true;
}

bool AudioReader::Open(const std::string& path, const ReadOptions& options, std::string* error) {
  Reset();
  InputFile file;
  return CheckRate(options, error) && file.Open(path, error) && Open(std::move(file), options, error);
}

bool AudioReader::Open(InputFile file, const ReadOptions& options, std::string* error) {
  Reset();
  if (!CheckRate(options, error)) return false;
  input_ = std::move(file);
  if (input_.IsRegular() && input_.Size() == 0) {
    *error = "empty file (0 bytes)";
    return false;
  }
  return OpenWithSndfile(options, error);
}

bool AudioReader::Open(const PcmBuffer& pcm, const ReadOptions& options, std::string* error) {
  Reset();
  if (!CheckRate(options, error)) return false;
  pcm_ = pcm;
  info_.sampleRate = pcm.rate;
  info_.channels = pcm.channels;
  info_.frames = pcm.frames;
  info_.format = pcm.s16 ? "PCM buffer, 16-bit" : "PCM buffer, float";
  info_.codec = pcm.s16 ? "pcm_s16le" : "pcm_f32le";
  info_.bitRate = int64_t(pcm.rate) * pcm.channels * (pcm.s16 ? 16 : 32);
  if (!CheckFormat(error)) return false;
  if (pcm.frames <= 0) {
    *error = "no audio samples in the file";
    return false;
  }
  if (!CreateResampler(options, error)) return false;
  // As libsndfile reads a WAV file of them: 16-bit samples handed over as
  // they are unless converted, floats rounded and clipped.
  integerSource_ = shortSource_ = !resampler_ && pcm.s16 != nullptr;
  SetReadFrames();
  return true;
}

bool AudioReader::OpenWithSndfile(const ReadOptions& options, std::string* error) {
  SF_INFO sfinfo{};
  int code = 0;
  std::string reason;
  SNDFILE* f = OpenSndfile(input_, &sfinfo, &code, &reason);
  if (!f) {
    // Formats libsndfile does not know go to FFmpeg; a file libsndfile
    // knows but finds broken keeps libsndfile's reason.
    if (code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_UNSUPPORTED_ENCODING) {
      if (!OpenWithFfmpeg(reason, error) || !CheckFormat(error) || !CreateResampler(options, error))
        return false;
      integerSource_ = shortSource_ = false;
      SetReadFrames();
      return true;
    }
    *error = std::string("damaged or unsupported audio (") + kSndfileWords + reason + ")";
    return false;
  }
  file_ = f;
  info_.sampleRate = sfinfo.samplerate;
  info_.channels = sfinfo.channels;
  info_.frames = sfinfo.frames;
  info_.format = FormatName(sfinfo.format);
  int pcmBits = 0;
  info_.codec = SndfileCodec(sfinfo.format, &pcmBits);
  info_.bitRate = 0;
  if (pcmBits > 0)
    info_.bitRate = int64_t(sfinfo.samplerate) * sfinfo.channels * pcmBits;
  else if (input_.IsRegular() && sfinfo.frames > 0 && sfinfo.frames != SF_COUNT_MAX && sfinfo.samplerate > 0)
    info_.bitRate = std::llround(double(input_.Size()) * 8.0 * sfinfo.samplerate / double(sfinfo.frames));
  if (!CheckFormat(error)) return false;
  const bool ogg = (sfinfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
  if (input_.IsRegular() && (ContainerTruncated(input_) || (ogg && OggTruncated(input_)))) {
    *error = "truncated: the file ends before the audio its header announces";
    return false;
  }
  if (sfinfo.frames == 0) {
    *error = "no audio samples in the file";
    return false;
  }
  // Without a length header an MPEG stream's length is an estimate, good to
  // a few frames; every other reader knows it exactly.
  lengthSlack_ = (sfinfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG
                     ? std::max<int64_t>(sfinfo.frames / 100, 4608)
                     : 0;
  checkLength_ = sfinfo.frames > 0 && sfinfo.frames != SF_COUNT_MAX;

  if (!CreateResampler(options, error)) return false;
  integerSource_ = !resampler_ && IsIntegerSubtype(sfinfo.format & SF_FORMAT_SUBMASK);
  // libsndfile hands 16-bit samples over unchanged; wider ones are shifted here.
  shortSource_ = integerSource_ && (sfinfo.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  SetReadFrames();
  return true;
}

bool AudioReader::CheckFormat(std::string* error) const {
  if (info_.channels < 1 || info_.sampleRate <= 0) {
    *error = "the file declares no channels or no sample rate";
    return false;
  }
  if (info_.sampleRate < kMinInputRate || info_.sampleRate > kMaxInputRate) {
    *error = "sample rate " + std::to_string(info_.sampleRate) + " Hz is not an audio rate (" +
             std::to_string(kMinInputRate) + " to " + std::to_string(kMaxInputRate) + " Hz are read)";
    return false;
  }
  if (info_.channels > kMaxInputChannels) {
    *error = std::to_string(info_.channels) + " channels are more than the " +
             std::to_string(kMaxInputChannels) + " an audio file is read with";
    return false;
  }
  return true;
}

void AudioReader::SetReadFrames() {
  // Frames per refill: at most kReadFrames, fewer when the channels or the
  // converter's growth would make one refill hold more than kRefillSamples.
  const size_t growth = size_t(std::ceil(double(outputRate_) / double(info_.sampleRate)));
  const size_t perFrame = size_t(info_.channels) * std::max<size_t>(growth, 1) * (resampler2_ ? 2 : 1);
  readFrames_ = sf_count_t(std::clamp<size_t>(kRefillSamples / perFrame, 1, size_t(kReadFrames)));
  // 16-bit samples go straight from libsndfile into the caller's buffer: a
  // whole refill of kRefillSamples a read, which costs a batch fewer calls.
  if (shortSource_) readFrames_ = sf_count_t(std::max<size_t>(kRefillSamples / perFrame, 1));
}

void AudioReader::Quantise(const double* samples, size_t count) {
  const size_t base = pending_.size();
  pending_.resize(base + count);
  clipped_ += QuantiseSamples(samples, count, pending_.data() + base);
}

// Decodes the next stretch of the file into pending_.
bool AudioReader::Refill(std::string* error) {
  const size_t channels = size_t(info_.channels);
  if (pendingStart_ > 0 && pendingStart_ == pending_.size()) {
    pending_.clear();
    pendingStart_ = 0;
  }
  int64_t got = 0;
  if (!inputDone_ && ffmpeg_) {
    if (!resampler_) {
      const size_t old = pending_.size();
      pending_.resize(old + size_t(readFrames_) * channels);
      got = ffmpeg_->Read(pending_.data() + old, readFrames_, error);
      pending_.resize(old + size_t(std::max<int64_t>(got, 0)) * channels);
      if (observer_ && got > 0) observer_->Observe(pending_.data() + old, size_t(got));
    } else {
      inBuffer_.resize(size_t(readFrames_) * channels);
      got = ffmpeg_->ReadDouble(inBuffer_.data(), readFrames_, error);
      if (observer_ && got > 0) observer_->Observe(inBuffer_.data(), size_t(got));
    }
    if (got < 0) return false;  // the reader names the reason
    inputFramesRead_ += got;
    if (got == 0) inputDone_ = true;
    if (!resampler_) return true;
  } else if (!inputDone_ && integerSource_) {
    const size_t base = pending_.size();
    pending_.resize(base + size_t(readFrames_) * channels);
    got = ReadIntegerBlock(pending_.data() + base, error);
    pending_.resize(base + size_t(std::max<int64_t>(got, 0)) * channels);
    return got >= 0;
  } else if (!inputDone_) {
    inBuffer_.resize(size_t(readFrames_) * channels);
    got = ReadDoubleBlock(inBuffer_.data());
    if (observer_ && got > 0) observer_->Observe(inBuffer_.data(), size_t(got));
    inputFramesRead_ += got;
    if (got == 0) {
      inputDone_ = true;
      if (!CheckEnd(error)) return false;
    }
  }
  if (integerSource_) return true;
  if (!resampler_) {
    Quantise(inBuffer_.data(), size_t(got) * channels);
    return true;
  }
  // Convert what was read; at the end of the input, drain the converters.
  const double* input = inputDone_ ? nullptr : inBuffer_.data();
  const double ratio1 = midRate_ / double(info_.sampleRate);
  outBuffer_.clear();
  if (!resampler2_) {
    if (!Convert(Resampler(resampler_), input, size_t(got), channels, ratio1, &scratch_, &outBuffer_, error))
      return false;
  } else {
    const double ratio2 = double(outputRate_) / midRate_;
    midBuffer_.clear();
    if (!Convert(Resampler(resampler_), input, size_t(got), channels, ratio1, &scratch_, &midBuffer_, error))
      return false;
    if (!midBuffer_.empty() && !Convert(Resampler(resampler2_), midBuffer_.data(), midBuffer_.size() / channels,
                                        channels, ratio2, &scratch_, &outBuffer_, error))
      return false;
    if (inputDone_ && !Convert(Resampler(resampler2_), nullptr, 0, channels, ratio2, &scratch_, &outBuffer_, error))
      return false;
  }
  Quantise(outBuffer_.data(), outBuffer_.size());
  if (inputDone_) flushed_ = true;
  return true;
}

// One refill's worth (readFrames_ frames) of an integer source read by
// libsndfile, written to out: 16-bit samples as they are, wider ones through
// one shift of each sample. libsndfile is asked for the same number of frames
// at every call, wherever they go, so that it meets the end of a damaged file
// in the same way whatever the caller's buffer size. Returns the frames read
// (0 at the end) or -1 with the reason.
int64_t AudioReader::ReadIntegerBlock(int16_t* out, std::string* error) {
  const size_t channels = size_t(info_.channels);
  sf_count_t got;
  if (pcm_.s16) {
    got = std::min<int64_t>(readFrames_, pcm_.frames - pcmAt_);
    std::memcpy(out, pcm_.s16 + size_t(pcmAt_) * channels, size_t(got) * channels * sizeof(int16_t));
    pcmAt_ += got;
  } else if (shortSource_) {
    got = sf_readf_short(File(file_), out, readFrames_);
  } else {
    intBuffer_.resize(size_t(readFrames_) * channels);
    got = sf_readf_int(File(file_), intBuffer_.data(), readFrames_);
    const int32_t* in = intBuffer_.data();
    for (size_t i = 0, n = size_t(std::max<sf_count_t>(got, 0)) * channels; i < n; ++i)
      out[i] = static_cast<int16_t>(in[i] >> 16);
  }
  if (got < 0) got = 0;
  if (observer_ && got > 0) observer_->Observe(out, size_t(got));
  inputFramesRead_ += got;
  if (got == 0) {
    inputDone_ = true;
    if (!CheckEnd(error)) return -1;
  }
  return got;
}

// One refill's worth of samples in [-1, 1], as libsndfile's sf_readf_double
// gives them (16-bit samples over 32768, floats as they are), from the file
// or from memory; the frames read, 0 at the end.
int64_t AudioReader::ReadDoubleBlock(double* out) {
  if (file_) return std::max<sf_count_t>(sf_readf_double(File(file_), out, readFrames_), 0);
  const int64_t got = std::min<int64_t>(readFrames_, pcm_.frames - pcmAt_);
  const size_t first = size_t(pcmAt_) * size_t(info_.channels), count = size_t(got) * size_t(info_.channels);
  if (pcm_.s16) {
    for (size_t i = 0; i < count; ++i) out[i] = double(pcm_.s16[first + i]) * (1.0 / 0x8000);
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = double(pcm_.f32[first + i]);
  }
  pcmAt_ += got;
  return got;
}

bool AudioReader::CheckEnd(std::string* error) const {
  if (!file_) return true;  // memory ends where it says
  if (sf_error(File(file_)) != SF_ERR_NO_ERROR) {
    *error = std::string("decoding failed (") + kSndfileWords + sf_strerror(File(file_)) + ")";
    return false;
  }
  if (checkLength_ && inputFramesRead_ + lengthSlack_ < info_.frames) {
    *error = "truncated: " + std::to_string(inputFramesRead_) + " of " + std::to_string(info_.frames) +
             " frames could be read";
    return false;
  }
  return true;
}

int64_t AudioReader::Read(int16_t* destination, int64_t maxFrames, std::string* error) {
  if (!file_ && !ffmpeg_ && !pcm_.frames) {
    *error = "no file open";
    return -1;
  }
  const size_t channels = size_t(info_.channels);
  const size_t wanted = size_t(maxFrames) * channels;
  const size_t block = size_t(readFrames_) * channels;
  size_t done = 0;
  while (done < wanted) {
    const size_t available = pending_.size() - pendingStart_;  // whole frames
    if (available > 0) {
      const size_t take = std::min(wanted - done, available);
      std::memcpy(destination + done, pending_.data() + pendingStart_, take * sizeof(int16_t));
      pendingStart_ += take;
      done += take;
      continue;
    }
    if (inputDone_ && (!resampler_ || flushed_)) break;
    if (integerSource_ && !ffmpeg_ && wanted - done >= block) {
      // A whole refill fits: straight into the destination, no copy.
      const int64_t got = ReadIntegerBlock(destination + done, error);
      if (got < 0) return -1;
      done += size_t(got) * channels;
    } else if (!Refill(error)) {
      return -1;
    }
  }
  if (pendingStart_ > (size_t(1) << 20)) {
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pendingStart_));
    pendingStart_ = 0;
  }
  return int64_t(done / channels);
}

double ProbeDurationSeconds(const std::string& path, int* rate) {
  if (rate) *rate = 0;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0.0;  // a FIFO is read once
  InputFile file;
  std::string reason;
  if (!file.Open(path, &reason)) return 0.0;
  SF_INFO info{};
  int code = 0;
  SNDFILE* f = OpenSndfile(file, &info, &code, &reason);
  if (f) {
    sf_close(f);
    if (rate) *rate = info.samplerate;
    if (info.samplerate <= 0 || info.frames <= 0 || info.frames == SF_COUNT_MAX) return 0.0;
    return double(info.frames) / info.samplerate;
  }
  if (code != SF_ERR_UNRECOGNISED_FORMAT && code != SF_ERR_UNSUPPORTED_ENCODING) return 0.0;
  FfmpegReader reader;
  if (!reader.Open(file, &reason)) return 0.0;
  if (rate) *rate = reader.SampleRate();
  return double(reader.DeclaredFrames()) / reader.SampleRate();
}

}  // namespace brenn
