/*
 * Builds test media by assembling ffmpeg argument lists and running them, then rewrites the
 * results where a test needs a form ffmpeg is not asked for. Generated picture and sound sources
 * feed both the HLS streams and the plain files. The encrypting and byte-range helpers work on a
 * playlist already on disk: they read it line by line, change the pieces it names or its tags, and
 * write it back. Failures of the external programs become exceptions carrying their output.
 */
#include "support/media.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/peers.h"

namespace qlm::testing {

namespace fs = std::filesystem;

namespace {

// Stream formatting drops needless zeros: 4.0 gives "4" and 2.5 gives "2.5".
std::string fmtSeconds(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

void runFfmpeg(const std::vector<std::string>& args, const std::string& what) {
  require_program("ffmpeg", "ffmpeg");
  auto r = run_program("ffmpeg", args, std::chrono::seconds(120));
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg (" + what + ") failed:\n" + r.output);
}

// Input numbers follow the order here: picture is input 0 and sound input 1, which the callers'
// -map options rely on. Without a picture, the sound becomes input 0.
std::vector<std::string> sources(double seconds, bool picture, bool sound) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y"};
  std::string d = fmtSeconds(seconds);
  if (picture) {
    a.insert(a.end(), {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=" + d});
  }
  if (sound) {
    a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d});
  }
  return a;
}

// At 25 frames a second, -g 25 puts a keyframe at every second, and the scene-cut threshold of 0
// prevents extra ones. Four seconds thus have keyframes at frames 0, 25, 50 and 75, where
// one-second pieces can be cut.
const std::vector<std::string> kPicture = {
    "-c:v", "libx264", "-preset",     "ultrafast", "-pix_fmt",      "yuv420p",
    "-g",   "25",      "-keyint_min", "25",        "-sc_threshold", "0"};

}  // namespace

HlsStream make_hls(const std::string& dir, const HlsSpec& spec) {
  fs::create_directories(dir);
  HlsStream out;
  out.dir = dir;
  bool picture = spec.form != HlsSpec::Form::adts;
  std::vector<std::string> a = sources(spec.seconds, picture, true);
  std::string ext = spec.fmp4 ? "m4s" : "ts";

  // A non-empty keyURI is what turns encryption on. In key.info the first line is the URI written
  // into playlists and the second is the local file ffmpeg reads the key from.
  if (!spec.keyURI.empty()) {
    out.key = spec.key.empty() ? std::string("0123456789abcdef") : spec.key;
    std::ofstream(fs::path(dir) / spec.keyFile, std::ios::binary) << out.key;
    std::ofstream(fs::path(dir) / "key.info") << spec.keyURI << "\n"
                                              << (fs::path(dir) / spec.keyFile).string() << "\n";
  }

  // This form returns before the hls muxer's options are built, so fmp4 and singleFile have no
  // effect on it.
  if (spec.form == HlsSpec::Form::adts) {
    // The segment muxer writes ADTS pieces and a playlist of them.
    a.insert(a.end(),
             {"-c:a", "aac", "-b:a", "64k", "-f", "segment", "-segment_time", "1",
              "-segment_format", "adts", "-segment_list_type", "m3u8", "-segment_list",
              (fs::path(dir) / "index.m3u8").string(), (fs::path(dir) / "piece%03d.aac").string()});
    runFfmpeg(a, "adts");
    out.entry = "index.m3u8";
    out.media = {"index.m3u8"};
    return out;
  }

  std::vector<std::string> hls = {
      "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod"};
  if (spec.fmp4) hls.insert(hls.end(), {"-hls_segment_type", "fmp4"});
  if (spec.singleFile) hls.insert(hls.end(), {"-hls_flags", "single_file"});
  if (!spec.keyURI.empty()) {
    hls.insert(hls.end(), {"-hls_key_info_file", (fs::path(dir) / "key.info").string()});
  }

  if (spec.form == HlsSpec::Form::single) {
    a.insert(a.end(), {"-map", "0:v", "-map", "1:a"});
    a.insert(a.end(), kPicture.begin(), kPicture.end());
    a.insert(a.end(), {"-b:v", "400k", "-c:a", "aac", "-b:a", "64k"});
    a.insert(a.end(), hls.begin(), hls.end());
    if (!spec.singleFile) {
      a.insert(a.end(), {"-hls_segment_filename", (fs::path(dir) / ("piece%03d." + ext)).string()});
    }
    a.push_back((fs::path(dir) / "index.m3u8").string());
    runFfmpeg(a, "single");
    out.entry = "index.m3u8";
    out.media = {"index.m3u8"};
    return out;
  }

  // The one picture input is mapped twice, giving two video outputs that the :0 and :1 options
  // encode at different sizes and rates.
  a.insert(a.end(), {"-map", "0:v", "-map", "0:v", "-map", "1:a"});
  a.insert(a.end(), kPicture.begin(), kPicture.end());
  a.insert(a.end(), {"-b:v:0", "600k", "-s:v:0", "320x180", "-b:v:1", "200k", "-s:v:1", "160x90",
                     "-c:a", "aac", "-b:a", "64k"});
  a.insert(a.end(), hls.begin(), hls.end());
  // The entries are numbered in order and replace %v in file names: the pictures become v0 and v1,
  // the sound v2. The shared agroup ties both pictures to that sound.
  a.insert(a.end(), {"-master_pl_name", "master.m3u8", "-var_stream_map",
                     "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,default:yes"});
  if (!spec.singleFile) {
    a.insert(a.end(), {"-hls_segment_filename", (fs::path(dir) / ("v%v_%03d." + ext)).string()});
  }
  a.push_back((fs::path(dir) / "v%v.m3u8").string());
  runFfmpeg(a, "master");
  out.entry = "master.m3u8";
  out.media = {"v0.m3u8", "v1.m3u8", "v2.m3u8"};
  return out;
}

namespace {

// Bytes are read as unsigned so that the shift cannot give a negative index: 0xAF gives 10 and 15,
// written "af".
std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The IV is the number as 32 hex digits, padded with zeros on the left: 10 gives 31 zeros and "a".
// The buffer's 33rd byte holds the terminator.
std::string sequenceIVHex(int64_t seq) {
  char iv[33];
  std::snprintf(iv, sizeof iv, "%032llx", static_cast<unsigned long long>(seq));
  return iv;
}

// Encrypts one file in place with the openssl command (AES-128-CBC with PKCS#7 padding).
void encryptFile(const std::string& path, const std::string& keyHex, const std::string& ivHex) {
  // The output goes to a second file because openssl still reads the first while writing; the
  // rename then replaces the original.
  auto r = run_program(
      "openssl",
      {"enc", "-aes-128-cbc", "-K", keyHex, "-iv", ivHex, "-in", path, "-out", path + ".enc"},
      std::chrono::seconds(30));
  if (r.exit_code != 0) throw std::runtime_error("openssl enc failed:\n" + r.output);
  fs::rename(path + ".enc", path);
}

}  // namespace

void encrypt_with_sequence_iv(const std::string& dir, const std::string& playlist,
                              const std::string& key, const std::string& keyURI) {
  require_program("openssl", "openssl");
  std::string keyHex = hexOf(key);
  std::ifstream in(fs::path(dir) / playlist);
  std::ostringstream out;
  // Numbering starts at 0 unless the playlist states otherwise. With a media sequence of 5, the
  // first two pieces are encrypted under 5 and 6.
  int64_t seq = 0;
  bool tagged = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) seq = std::stoll(line.substr(22));
    if (!line.empty() && line[0] != '#') {
      // One tag before the first piece's name is enough, since a key applies to the pieces after
      // it until another key tag.
      if (!tagged) {
        out << "#EXT-X-KEY:METHOD=AES-128,URI=\"" << keyURI << "\"\n";
        tagged = true;
      }
      encryptFile((fs::path(dir) / line).string(), keyHex, sequenceIVHex(seq));
      ++seq;
    }
    out << line << "\n";
  }
  // The whole new text is already in memory, so the playlist can be truncated and rewritten.
  in.close();
  std::ofstream(fs::path(dir) / playlist, std::ios::trunc) << out.str();
}

void encrypt_fmp4_with_map(const std::string& dir, const std::string& playlist,
                           const std::string& key, const std::string& keyURI,
                           const std::string& ivHex) {
  require_program("openssl", "openssl");
  std::string keyHex = hexOf(key);
  std::ifstream in(fs::path(dir) / playlist);
  std::ostringstream out;
  int64_t seq = 0;
  for (std::string line; std::getline(in, line);) {
    // The sequence tag must precede the init section's line, because that section may take its IV
    // from the current number.
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) seq = std::stoll(line.substr(22));
    if (line.rfind("#EXT-X-MAP:", 0) == 0) {
      size_t at = line.find("URI=\"");
      if (at == std::string::npos) throw std::runtime_error("init section without URI: " + line);
      // Skips the five characters of URI=" so that the name runs up to the closing quote:
      // URI="init.mp4" gives init.mp4.
      at += 5;
      std::string uri = line.substr(at, line.find('"', at) - at);
      out << "#EXT-X-KEY:METHOD=AES-128,URI=\"" << keyURI << "\""
          << (ivHex.empty() ? "" : ",IV=0x" + ivHex) << "\n";
      // Without an IV attribute, the section takes the IV of the piece that follows it.
      encryptFile((fs::path(dir) / uri).string(), keyHex,
                  ivHex.empty() ? sequenceIVHex(seq) : ivHex);
    } else if (!line.empty() && line[0] != '#') {
      // The init section did not advance seq, so the first piece uses the same number.
      encryptFile((fs::path(dir) / line).string(), keyHex,
                  ivHex.empty() ? sequenceIVHex(seq) : ivHex);
      ++seq;
    }
    out << line << "\n";
  }
  in.close();
  std::ofstream(fs::path(dir) / playlist, std::ios::trunc) << out.str();
}

void drop_byterange_offsets(const std::string& playlistPath) {
  std::ifstream in(playlistPath);
  std::ostringstream out;
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#EXT-X-BYTERANGE:", 0) == 0) {
      // Cuts from the '@' on: 500@1000 becomes 500. The first range keeps its offset because it
      // has no predecessor to continue from. A line without '@' stays whole.
      if (!first) line = line.substr(0, line.find('@'));
      first = false;
    }
    out << line << "\n";
  }
  in.close();
  std::ofstream(playlistPath, std::ios::trunc) << out.str();
}

void make_media_file(const std::string& path, double seconds) {
  std::string ext = fs::path(path).extension().string();
  // An .mp3 has sound as its only input, so it needs no -map options.
  bool picture = ext != ".mp3";
  std::vector<std::string> a = sources(seconds, picture, true);
  if (picture) {
    a.insert(a.end(), {"-map", "0:v", "-map", "1:a"});
    if (ext == ".webm") {
      a.insert(a.end(), {"-c:v", "libvpx", "-b:v", "200k", "-c:a", "libopus"});
    } else {
      a.insert(a.end(), kPicture.begin(), kPicture.end());
      a.insert(a.end(), {"-c:a", "aac"});
    }
  } else {
    a.insert(a.end(), {"-c:a", "libmp3lame"});
  }
  // Moves the MP4 index to the front, so a reader can begin before the whole file has arrived.
  if (ext == ".mp4") a.insert(a.end(), {"-movflags", "+faststart"});
  a.push_back(path);
  runFfmpeg(a, "file " + path);
}

ProbeInfo ffprobe(const std::string& path) {
  require_program("ffprobe", "ffmpeg");
  // The flat form names each entry's section: an MPEG-TS file lists its streams once more
  // under its program, and only the top-level list counts.
  auto r = run_program("ffprobe",
                       {"-v", "error", "-show_entries",
                        "stream=codec_type,codec_name:format=duration", "-of", "flat", path},
                       std::chrono::seconds(30));
  if (r.exit_code != 0) throw std::runtime_error("ffprobe failed:\n" + r.output);
  ProbeInfo info;
  std::istringstream in(r.output);
  std::map<std::string, std::pair<std::string, std::string>> byIndex;  // index -> type, name
  // The map sorts indexes as text, which would put "10" before "2"; this list keeps the order in
  // which streams were reported.
  std::vector<std::string> order;
  auto unquote = [](std::string v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  };
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = unquote(line.substr(eq + 1));
    if (key == "format.duration") {
      // A duration that is not a number, such as N/A, counts as 0 and is not an error.
      try {
        info.duration = std::stod(value);
      } catch (...) {
        info.duration = 0;
      }
      continue;
    }
    if (key.rfind("streams.stream.", 0) != 0) continue;
    // The prefix is 15 characters long. From streams.stream.0.codec_name="h264" come index "0",
    // field "codec_name" and value "h264".
    std::string rest = key.substr(15);
    std::string index = rest.substr(0, rest.find('.'));
    std::string field = rest.substr(rest.find('.') + 1);
    if (!byIndex.count(index)) order.push_back(index);
    if (field == "codec_type") byIndex[index].first = value;
    if (field == "codec_name") byIndex[index].second = value;
  }
  for (const auto& i : order) info.streams.push_back(byIndex[i].first + ":" + byIndex[i].second);
  return info;
}

}  // namespace qlm::testing
