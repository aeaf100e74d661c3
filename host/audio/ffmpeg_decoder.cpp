// The FFmpeg decoder of libbrenn_ffmpeg.so: what FfmpegReader
// (host/audio/ffmpeg_reader.h) promises, on FFmpeg's libraries.
#include "host/audio/ffmpeg_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <unistd.h>
#include <vector>

#include "host/audio/reasons.h"
#include "host/audio/sample_conversion.h"

namespace brenn {

namespace {

// Decodes the best audio stream of an open descriptor into interleaved samples, with FFmpeg
// demuxing and decoding. Open must succeed first: it builds the demuxer on ReadPacket and Seek,
// opens the codec and works out the declared length. Read and ReadDouble both go through Take,
// which calls Decode until enough samples are pending, then converts and consumes them; the two
// share one position in the stream. Decode fills one of two pending vectors, chosen by integer_.
// Errors FFmpeg only logs reach the decoder through a thread-local pointer, and the first of them
// turns the next decoding step into a failure.
class Decoder final : public FfmpegDecoder {
 public:
  Decoder() = default;
  ~Decoder() override;
  // A copy would free the same FFmpeg contexts twice.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The descriptor is borrowed and has to stay open for as long as frames are read. size is used
  // only to answer seeks, so it matters only when regular is true.
  bool Open(int fd, bool regular, uint64_t size, const std::string& name, std::string* error) override;
  int64_t Read(int16_t* destination, int64_t maxFrames, std::string* error) override;
  int64_t ReadDouble(double* destination, int64_t maxFrames, std::string* error) override;
  int SampleRate() const override { return sampleRate_; }
  int Channels() const override { return channels_; }
  int64_t DeclaredFrames() const override { return declaredFrames_; }
  const std::string& Format() const override { return format_; }
  const std::string& Codec() const override { return codecName_; }
  int64_t BitRate() const override { return bitRate_; }
  bool IntegerSamples() const override { return integer_; }
  uint64_t ClippedSamples() const override { return clipped_; }
  int64_t FramesRead() const override { return framesRead_; }

  // Called by FFmpeg's log hook on the thread that runs this decoder.
  void NoteLogMessage(int level, const char* text);

 private:
  static int ReadPacket(void* opaque, uint8_t* buffer, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
  bool Decode(std::string* error);  // the next frame into pending_
  bool Finish(std::string* error);  // checks the decoded length at the end
  bool Fail(const std::string& what, int code, std::string* error);
  void Close();
  size_t Available() const;
  // Decodes until maxFrames whole frames are pending or the stream ends,
  // passes the first `take` pending values (whole frames) to copy(first, take)
  // and consumes them. Returns the frames taken, or -1 on a failure.
  template <class Copy>
  int64_t Take(int64_t maxFrames, std::string* error, Copy copy);

  AVFormatContext* format_ctx_ = nullptr;
  AVIOContext* io_ = nullptr;  // reads fd_ for the demuxer
  int fd_ = -1;                // the caller's, never closed here
  bool regular_ = false;
  uint64_t size_ = 0;
  uint64_t position_ = 0;      // of the demuxer in a regular file
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  std::string path_;
  std::string format_;
  std::string codecName_;
  int64_t bitRate_ = 0;
  // The first error FFmpeg logged since the last Close. Once it is set, Decode fails at its next
  // frame or packet, even if FFmpeg's own calls report success.
  std::string firstLogError_;
  int sampleRate_ = 0;
  int channels_ = 0;
  int64_t declaredFrames_ = 0;
  int64_t lengthSlack_ = 0;  // frames the decoded length may fall short by
  // Fixed by Open from the codec's sample format. It decides which pending vector is counted and
  // read, so a stream that switches between integers and floats is refused in Decode.
  bool integer_ = false;
  // Set once the demuxer is at its end and the codec has been told to hand out the frames it still
  // holds.
  bool flushing_ = false;
  // No more decoding: the end was reached or an error occurred. Take stops calling Decode once
  // this is set.
  bool done_ = false;
  uint64_t clipped_ = 0;
  int64_t framesRead_ = 0;
  int64_t framesDecoded_ = 0;
  // Decoded samples not yet handed out: integers at 32-bit full scale, or
  // floats, interleaved.
  std::vector<int32_t> pendingInt_;
  std::vector<double> pendingFloat_;
  // Index of the first sample not handed out, counted in single values rather than frames. Take
  // moves it on by whole frames; Decode sets it back to 0 when it drops the consumed samples.
  size_t pendingStart_ = 0;
};


// The reader whose FFmpeg call runs on this thread: FFmpeg's log hook is one
// for the process, so each message goes to the reader that caused it.
thread_local Decoder* t_reader = nullptr;

// Restores the previous pointer instead of clearing it, so scopes can nest, and does so on every
// return path of the function that holds one.
struct ReaderScope {
  explicit ReaderScope(Decoder* r) : previous(t_reader) { t_reader = r; }
  ~ReaderScope() { t_reader = previous; }
  Decoder* previous;
};

extern "C" void LogHook(void* avcl, int level, const char* fmt, va_list args) {
  // Messages logged on a thread with no active ReaderScope are dropped, as are warnings and
  // anything less severe: FFmpeg's level numbers grow as severity falls.
  if (!t_reader || level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 0;
  // Passing no context keeps FFmpeg from adding its own prefix, which holds a memory address. The
  // component's name is put in front by hand below.
  av_log_format_line2(nullptr, level, fmt, args, line, sizeof line, &prefix);
  std::string text;
  // By FFmpeg's convention, a context given to the log starts with a pointer to its AVClass, hence
  // the double indirection.
  const AVClass* cls = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
  if (cls && cls->item_name) {
    text = cls->item_name(avcl);
    text += ": ";
  }
  text += line;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  t_reader->NoteLogMessage(level, text.c_str());
}

void InstallLogHook() {
  // The callback is process-wide while decoders may be opened on several threads at once, so it is
  // installed exactly once.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(LogHook); });
}

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// "00:03:12.500000000", the per-track duration some muxers write as a tag.
double TagSeconds(const char* text) {
  int h = 0, m = 0;
  double s = 0;
  // All three fields must parse, otherwise the result is 0, which Open treats as an unknown
  // length. "00:03:12.500000000" gives 0 * 3600 + 3 * 60 + 12.5 = 192.5 seconds.
  if (!text || std::sscanf(text, "%d:%d:%lf", &h, &m, &s) != 3) return 0.0;
  return h * 3600.0 + m * 60.0 + s;
}

// Prefers the descriptive long name, falling back to the short one, then to the name FFmpeg gives
// the bare id when there is no descriptor.
std::string ShortCodecName(const AVCodecDescriptor* d, AVCodecID id) {
  if (!d) return avcodec_get_name(id);
  std::string name = d->long_name ? d->long_name : d->name;
  return name;
}

Decoder::~Decoder() { Close(); }

// Also run at the start of Open, so one decoder can be used for several files. The codec and
// demuxer go before io_, because the demuxer reads through it. The descriptor is only forgotten,
// not closed.
void Decoder::Close() {
  if (frame_) av_frame_free(&frame_);
  if (packet_) av_packet_free(&packet_);
  if (codec_) avcodec_free_context(&codec_);
  if (format_ctx_) avformat_close_input(&format_ctx_);
  if (io_) {
    // FFmpeg may have replaced the buffer Open allocated, so the one io_ holds now is freed.
    // avio_context_free does not free it.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  fd_ = -1;
  stream_ = -1;
  pendingInt_.clear();
  pendingFloat_.clear();
  pendingStart_ = 0;
  flushing_ = done_ = false;
  clipped_ = 0;
  framesRead_ = framesDecoded_ = 0;
  firstLogError_.clear();
}

void Decoder::NoteLogMessage(int level, const char* text) {
  // Later messages are ignored until Close clears the text, so the reported reason is the first
  // error, not one that followed from it.
  if (level <= AV_LOG_ERROR && firstLogError_.empty()) firstLogError_ = text;
}

bool Decoder::Fail(const std::string& what, int code, std::string* error) {
  // A code of 0 means FFmpeg returned no error itself; the reason is then the logged message
  // alone, or nothing, in which case only what is reported.
  std::string reason = code < 0 ? ErrorText(code) : std::string();
  if (!firstLogError_.empty()) reason += (reason.empty() ? "" : "; ") + firstLogError_;
  *error = reason.empty() ? what : what + " (" + kFfmpegWords + reason + ")";
  done_ = true;
  return false;
}

int Decoder::ReadPacket(void* opaque, uint8_t* buffer, int size) {
  Decoder* d = static_cast<Decoder*>(opaque);
  for (;;) {
    // pread takes its offset from position_ and leaves the descriptor's own offset alone, so a
    // regular file is read from its start wherever that offset stands. A stream has no offsets and
    // is read in sequence.
    const ssize_t n = d->regular_ ? pread(d->fd_, buffer, size_t(size), off_t(d->position_))
                                  : read(d->fd_, buffer, size_t(size));
    // A signal that interrupts the call is no read error, so the call is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    // FFmpeg expects an explicit end-of-file code from this callback rather than a count of 0.
    if (n == 0) return AVERROR_EOF;
    d->position_ += uint64_t(n);
    return int(n);
  }
}

int64_t Decoder::Seek(void* opaque, int64_t offset, int whence) {
  Decoder* d = static_cast<Decoder*>(opaque);
  int64_t target;
  // AVSEEK_FORCE is a flag that may be combined with whence; it is masked out so that the plain
  // values match.
  switch (whence & ~AVSEEK_FORCE) {
    // A query for the size, which must not move the position.
    case AVSEEK_SIZE: return int64_t(d->size_);
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = int64_t(d->position_) + offset; break;
    case SEEK_END: target = int64_t(d->size_) + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  // Only the number changes; the next pread uses it. A target past the end is accepted, and the
  // read there then reports the end of the file.
  d->position_ = uint64_t(target);
  return target;
}

bool Decoder::Open(int fd, bool regular, uint64_t size, const std::string& name, std::string* error) {
  Close();
  InstallLogHook();
  // From here to the return, errors FFmpeg logs on this thread are kept for this decoder,
  // including those from probing the file.
  ReaderScope scope(this);
  path_ = name;
  fd_ = fd;
  regular_ = regular;
  size_ = size;
  position_ = 0;
  // The buffer of FFmpeg's own file reader; the demuxer sees the same bytes
  // in the same order as when it opened the file by its name.
  constexpr int kBufferBytes = 32768;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
  io_ = buffer ? avio_alloc_context(buffer, kBufferBytes, 0, this, &Decoder::ReadPacket, nullptr,
                                    regular ? &Decoder::Seek : nullptr)
               : nullptr;
  format_ctx_ = io_ ? avformat_alloc_context() : nullptr;
  if (!io_ || !format_ctx_) {
    // Until avio_alloc_context succeeds the buffer belongs to this function. Afterwards it belongs
    // to io_, and Close frees both.
    if (!io_) av_free(buffer);
    return Fail("out of memory", AVERROR(ENOMEM), error);
  }
  // Tells the demuxer whether it may jump about in the file; on a stream it has to manage with
  // reading forward.
  io_->seekable = regular ? AVIO_SEEKABLE_NORMAL : 0;
  format_ctx_->pb = io_;
  // On failure FFmpeg frees the context and sets format_ctx_ to null, but leaves a caller-supplied
  // io_ alone. Close therefore checks and frees the two separately.
  int r = avformat_open_input(&format_ctx_, name.c_str(), nullptr, nullptr);
  if (r < 0) return Fail(kNotAudio, r, error);
  r = avformat_find_stream_info(format_ctx_, nullptr);
  if (r < 0) return Fail(kNotAudio, r, error);
  stream_ = av_find_best_stream(format_ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_ < 0) {
    // Cover pictures are stored as video streams, so they are left out of the count. A film
    // without sound gives "no audio track in the file (1 video track)".
    unsigned video = 0;
    for (unsigned i = 0; i < format_ctx_->nb_streams; ++i)
      if (format_ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !(format_ctx_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        ++video;
    if (stream_ == AVERROR_DECODER_NOT_FOUND) {
      *error = "no decoder for the file's audio codec in the installed FFmpeg";
    } else {
      *error = "no audio track in the file";
      if (video > 0) *error += " (" + std::to_string(video) + (video == 1 ? " video track)" : " video tracks)");
    }
    return false;
  }
  AVStream* st = format_ctx_->streams[stream_];
  unsigned otherStreams = 0;
  for (unsigned i = 0; i < format_ctx_->nb_streams; ++i) {
    if (int(i) == stream_) continue;
    // Asks the demuxer to drop packets of the other streams. Decode still checks the stream index
    // of each packet it gets.
    format_ctx_->streams[i]->discard = AVDISCARD_ALL;
    // An embedded cover does not count as another track, so a song with a picture can still use
    // the file's overall duration and bit rate below.
    if (!(format_ctx_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) ++otherStreams;
  }
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(st->codecpar->codec_id);
  if (!decoder) {
    *error = "no decoder for the audio codec " + ShortCodecName(descriptor, st->codecpar->codec_id) +
             " in the installed FFmpeg";
    return false;
  }
  codec_ = avcodec_alloc_context3(decoder);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!codec_ || !packet_ || !frame_) return Fail("out of memory", AVERROR(ENOMEM), error);
  r = avcodec_parameters_to_context(codec_, st->codecpar);
  if (r < 0) return Fail("cannot set up the decoder", r, error);
  // One thread also matters for the log: t_reader is thread-local, so errors logged by codec
  // worker threads would not reach this decoder.
  codec_->thread_count = 1;  // files run in parallel, each on one thread
  // Asks decoders to verify checksums and the bitstream, so that damage shows up as an error or a
  // logged message, both of which Decode checks.
  codec_->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  codec_->pkt_timebase = st->time_base;
  r = avcodec_open2(codec_, decoder, nullptr);
  if (r < 0) return Fail("cannot open the decoder", r, error);

  // Read after avcodec_open2, since opening the codec may change what the container's parameters
  // said.
  sampleRate_ = codec_->sample_rate;
  channels_ = codec_->ch_layout.nb_channels;
  if (sampleRate_ <= 0 || channels_ <= 0) {
    *error = "the file declares no channels or no sample rate";
    return false;
  }
  // Maps planar formats to their interleaved counterparts, so each sample type needs testing only
  // once. Whatever is not one of these integer types is treated as float.
  const AVSampleFormat packed = av_get_packed_sample_fmt(codec_->sample_fmt);
  integer_ = packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 ||
             packed == AV_SAMPLE_FMT_S32 || packed == AV_SAMPLE_FMT_S64;

  // The declared length: the track's own duration, else a per-track duration
  // tag, else the file's duration when the audio is its only track. A
  // duration guessed from the bit rate tells nothing about truncation.
  double seconds = 0.0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    seconds = double(st->duration) * av_q2d(st->time_base);
  } else if (const AVDictionaryEntry* tag = av_dict_get(st->metadata, "DURATION", nullptr, 0)) {
    seconds = TagSeconds(tag->value);
  } else if (otherStreams == 0 && format_ctx_->duration != AV_NOPTS_VALUE && format_ctx_->duration > 0) {
    seconds = double(format_ctx_->duration) / AV_TIME_BASE;
  }
  // Overrides whichever source was used above. With 0 seconds, declaredFrames_ is 0 and Finish
  // skips the truncation check.
  if (format_ctx_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) seconds = 0.0;
  declaredFrames_ = int64_t(std::llround(seconds * sampleRate_));
  // Decoders may drop or add an encoder delay's worth of samples the
  // container does not count; a tenth of a second covers every codec here.
  lengthSlack_ = std::max<int64_t>(sampleRate_ / 10, declaredFrames_ / 1000);

  const char* container = format_ctx_->iformat->long_name ? format_ctx_->iformat->long_name
                                                          : format_ctx_->iformat->name;
  format_ = std::string(container) + ", " + ShortCodecName(descriptor, st->codecpar->codec_id);
  codecName_ = avcodec_get_name(st->codecpar->codec_id);
  bitRate_ = st->codecpar->bit_rate > 0 ? st->codecpar->bit_rate
             : otherStreams == 0 && format_ctx_->bit_rate > 0 ? format_ctx_->bit_rate
                                                              : 0;
  return true;
}

size_t Decoder::Available() const {
  // In single values, not frames. The subtraction is unsigned and relies on pendingStart_ never
  // passing the size of the vector in use.
  return (integer_ ? pendingInt_.size() : pendingFloat_.size()) - pendingStart_;
}

bool Decoder::Finish(std::string* error) {
  done_ = true;
  // With 180 s declared at 44100 Hz, declaredFrames_ is 7938000 and the slack is max(4410, 7938) =
  // 7938, so fewer than 7930062 decoded frames count as truncated. Up to 100 s the tenth of a
  // second is the larger term.
  if (declaredFrames_ > 0 && framesDecoded_ + lengthSlack_ < declaredFrames_) {
    char text[160];
    std::snprintf(text, sizeof text, "truncated: %.2f of the %.2f s the file declares could be decoded",
                  double(framesDecoded_) / sampleRate_, double(declaredFrames_) / sampleRate_);
    *error = text;
    return false;
  }
  return true;
}

// Follows FFmpeg's send and receive protocol: take a frame if one is ready, otherwise feed the
// next packet and try again. Returns true after one frame was appended, or at a proper end with
// done_ set and nothing added.
bool Decoder::Decode(std::string* error) {
  for (;;) {
    int r = avcodec_receive_frame(codec_, frame_);
    if (r == 0) {
      const int n = frame_->nb_samples;
      const int ch = frame_->ch_layout.nb_channels;
      if (ch != channels_ || frame_->sample_rate != sampleRate_) {
        av_frame_unref(frame_);
        *error = "the channel count or the sample rate changes within the stream";
        done_ = true;
        return false;
      }
      // A decoder can return a frame it has patched up and only flag or log the damage. Such a
      // frame is refused, not passed on as good audio.
      if (frame_->decode_error_flags != 0 || !firstLogError_.empty()) {
        av_frame_unref(frame_);
        return Fail("corrupt audio data", 0, error);
      }
      const AVSampleFormat fmt = AVSampleFormat(frame_->format);
      const bool planar = av_sample_fmt_is_planar(fmt) != 0;
      const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
      const bool isFloat = packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL;
      if (n > 0 && packed != AV_SAMPLE_FMT_U8 && packed != AV_SAMPLE_FMT_S16 && packed != AV_SAMPLE_FMT_S32 &&
          packed != AV_SAMPLE_FMT_S64 && !isFloat) {
        av_frame_unref(frame_);
        *error = std::string("unsupported sample format ") + av_get_sample_fmt_name(fmt);
        done_ = true;
        return false;
      }
      if (pendingStart_ > 0) {  // drop what was handed out
        // Only one of the two vectors is in use and the other is empty, so the count is limited to
        // each vector's size.
        pendingInt_.erase(pendingInt_.begin(), pendingInt_.begin() + std::ptrdiff_t(std::min(pendingStart_, pendingInt_.size())));
        pendingFloat_.erase(pendingFloat_.begin(), pendingFloat_.begin() + std::ptrdiff_t(std::min(pendingStart_, pendingFloat_.size())));
        pendingStart_ = 0;
      }
      // Channel by channel into the interleaved pending samples: integers at
      // 32-bit full scale, floats as doubles.
      const size_t frames = size_t(std::max(n, 0)), channels = size_t(ch);
      const size_t bytes = size_t(av_get_bytes_per_sample(packed));
      // For packed 16-bit stereo, bytes is 2 and step is 4, with the second channel starting at
      // byte 2. Planar data has a separate array for each channel, so step is just 2.
      const size_t step = planar ? bytes : bytes * channels;  // from one frame's sample to the next
      const size_t base = isFloat ? pendingFloat_.size() : pendingInt_.size();
      if (isFloat)
        pendingFloat_.resize(base + frames * channels);
      else
        pendingInt_.resize(base + frames * channels);
      for (size_t c = 0; c < channels && frames > 0; ++c) {
        // extended_data is used because data holds only a fixed number of plane pointers, too few
        // for planar audio with many channels.
        const uint8_t* p = planar ? frame_->extended_data[c] : frame_->extended_data[0] + c * bytes;
        int32_t* toInt = isFloat ? nullptr : pendingInt_.data() + base + c;
        double* toFloat = isFloat ? pendingFloat_.data() + base + c : nullptr;
        switch (packed) {
          case AV_SAMPLE_FMT_U8:
            // Unsigned bytes are centred on 128: 128 becomes 0, 0 becomes the lowest 32-bit value
            // and 255 becomes 127 * 2^24. The shift is done unsigned because the centred value may
            // be negative.
            for (size_t k = 0; k < frames; ++k) toInt[k * channels] = int32_t(uint32_t(int(p[k * step]) - 128) << 24);
            break;
          case AV_SAMPLE_FMT_S16:
            for (size_t k = 0; k < frames; ++k) {
              int16_t v;
              std::memcpy(&v, p + k * step, 2);
              // Puts the 16 bits at the top of the word, so Read's shift by 16 gives back exactly
              // the same value: -1 is stored as -65536 and read as -1.
              toInt[k * channels] = int32_t(uint32_t(int32_t(v)) << 16);
            }
            break;
          case AV_SAMPLE_FMT_S32:
            for (size_t k = 0; k < frames; ++k) std::memcpy(&toInt[k * channels], p + k * step, 4);
            break;
          case AV_SAMPLE_FMT_S64:
            for (size_t k = 0; k < frames; ++k) {
              int64_t v;
              std::memcpy(&v, p + k * step, 8);
              // Keeps the upper 32 bits; the lower ones are dropped without rounding.
              toInt[k * channels] = int32_t(v >> 32);
            }
            break;
          case AV_SAMPLE_FMT_FLT:
            for (size_t k = 0; k < frames; ++k) {
              float v;
              std::memcpy(&v, p + k * step, 4);
              toFloat[k * channels] = double(v);
            }
            break;
          default:  // AV_SAMPLE_FMT_DBL
            for (size_t k = 0; k < frames; ++k) std::memcpy(&toFloat[k * channels], p + k * step, 8);
            break;
        }
      }
      // Counts what came out of the codec, for Finish and for the times in error messages.
      // framesRead_ counts what callers took and lags behind while samples are pending.
      framesDecoded_ += n;
      av_frame_unref(frame_);
      if (integer_ != !isFloat) {
        *error = "the sample format changes within the stream";
        done_ = true;
        return false;
      }
      return true;
    }
    if (r == AVERROR_EOF) return Finish(error);
    if (r != AVERROR(EAGAIN)) return Fail("decoding failed", r, error);
    // The codec wants more input although the end was already signalled, so there is nothing left
    // to give it.
    if (flushing_) return Finish(error);

    r = av_read_frame(format_ctx_, packet_);
    if (r == AVERROR_EOF) {
      flushing_ = true;
      // A null packet starts draining: the following receive calls return the delayed frames, then
      // the end-of-file code.
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (r < 0) {
      char text[96];
      std::snprintf(text, sizeof text, "truncated or damaged: reading failed at %.2f s",
                    double(framesDecoded_) / sampleRate_);
      return Fail(text, r, error);
    }
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_);
      continue;
    }
    if (packet_->flags & AV_PKT_FLAG_CORRUPT) {
      char text[96];
      std::snprintf(text, sizeof text, "truncated or corrupt: a packet at %.2f s could not be read whole",
                    double(framesDecoded_) / sampleRate_);
      av_packet_unref(packet_);
      return Fail(text, 0, error);
    }
    r = avcodec_send_packet(codec_, packet_);
    // The codec keeps its own reference to what it needs, so the packet is released before the
    // result is checked and no return path leaks it.
    av_packet_unref(packet_);
    if (r < 0) return Fail("decoding failed", r, error);
    // A packet can be accepted while the decoder merely logs an error, so the log is checked here
    // without waiting for a frame.
    if (!firstLogError_.empty()) return Fail("corrupt audio data", 0, error);
  }
}

template <class Copy>
int64_t Decoder::Take(int64_t maxFrames, std::string* error, Copy copy) {
  if (!codec_) {
    *error = "no file open";
    return -1;
  }
  ReaderScope scope(this);
  const size_t wanted = size_t(maxFrames) * size_t(channels_);
  // For 1000 stereo frames wanted is 2000 values; with 1500 pending, Decode runs again. A frame
  // may bring more than was asked for, and the surplus stays pending for the next call.
  while (Available() < wanted && !done_)
    if (!Decode(error)) return -1;
  // Rounds down to whole frames, so the channels stay aligned from call to call. At the end of the
  // stream this may be less than wanted, and finally 0.
  const size_t take = std::min(wanted, Available() - Available() % size_t(channels_));
  copy(pendingStart_, take);
  pendingStart_ += take;
  framesRead_ += int64_t(take) / channels_;
  return int64_t(take) / channels_;
}

int64_t Decoder::Read(int16_t* destination, int64_t maxFrames, std::string* error) {
  return Take(maxFrames, error, [&](size_t first, size_t take) {
    if (integer_) {
      // Keeps the top 16 bits without rounding, so nothing can clip: 0x12345600 becomes 0x1234.
      for (size_t i = 0; i < take; ++i) destination[i] = int16_t(pendingInt_[first + i] >> 16);
    } else {
      // Scaled, rounded half away from zero and clipped as every other source.
      clipped_ += QuantiseSamples(pendingFloat_.data() + first, take, destination);
    }
  });
}

int64_t Decoder::ReadDouble(double* destination, int64_t maxFrames, std::string* error) {
  return Take(maxFrames, error, [&](size_t first, size_t take) {
    // Integers are divided by 2^31, giving values from -1 to just under 1: a 16-bit 16384 is
    // pending as 1073741824 and comes out as 0.5. Floats pass unchanged, beyond full scale too,
    // and clipped_ is not touched.
    for (size_t i = 0; i < take; ++i)
      destination[i] = integer_ ? double(pendingInt_[first + i]) / 2147483648.0
                                : pendingFloat_[first + i];
  });
}

}  // namespace

}  // namespace brenn

// The library's one export.
extern "C" __attribute__((visibility("default"))) brenn::FfmpegDecoder* BrennCreateFfmpegDecoder() {
  // Gives a null pointer when memory runs out, so no exception for that crosses the C interface.
  // The caller owns the object.
  return new (std::nothrow) brenn::Decoder();
}
