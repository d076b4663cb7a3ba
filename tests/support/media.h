// Small media made at test time by Debian's ffmpeg: HLS streams in the forms servers publish
// (MPEG-TS with two picture variants and a separate sound group, a single variant with sound,
// AES-128 pieces, byte ranges in one file, fMP4 pieces, ADTS sound pieces) and plain files.
// Each stream has a keyframe every second and one-second pieces, all pieces listed.
#pragma once

#include <string>
#include <vector>

namespace qlm::testing {

struct HlsSpec {
  enum class Form {
    master,  // master.m3u8: variants v0 (320x180) and v1 (160x90) with picture only, and a
             // sound rendition v2 (group "aud", DEFAULT=YES); media playlists v0/v1/v2.m3u8
    single,  // index.m3u8: one media playlist, picture and sound in each piece
    adts,    // index.m3u8: ADTS sound pieces only (.aac)
  };
  Form form = Form::master;
  double seconds = 4;
  bool fmp4 = false;        // fMP4 pieces with an init section (#EXT-X-MAP)
  bool singleFile = false;  // every piece a byte range of one file per playlist
  // AES-128: the key's 16 bytes are written to `keyFile` (inside the folder) and the playlists
  // name `keyURI` as given (give an absolute path on the server); ffmpeg writes an IV attribute.
  std::string keyURI;
  std::string keyFile = "key.bin";
  std::string key;  // 16 bytes; a fixed test key when empty
};

struct HlsStream {
  std::string dir;                 // the folder holding everything
  std::string entry;               // file name of the entry playlist (master.m3u8, index.m3u8)
  std::vector<std::string> media;  // file names of the media playlists
  std::string key;                 // the key's 16 bytes when encrypted
};

// Writes the stream into dir (created when missing); throws std::runtime_error with ffmpeg's
// output when it fails, and names the package when ffmpeg is missing.
HlsStream make_hls(const std::string& dir, const HlsSpec& spec);

// Encrypts the pieces of a plain media playlist in place with the openssl command (AES-128-CBC,
// the IV of each piece its sequence number in 32 hex digits) and adds a key tag without IV that
// names keyURI, as servers that leave the IV to the sequence number publish them.
void encrypt_with_sequence_iv(const std::string& dir, const std::string& playlist,
                              const std::string& key, const std::string& keyURI);

// Encrypts an fMP4 media playlist's init section and pieces in place (AES-128-CBC) and puts a
// key tag naming keyURI before its init section, so the key applies to the section too: with
// ivHex (32 hex digits) as the tag's IV for all of them, or without an IV attribute when ivHex is
// empty, each piece then under its sequence number and the section under its first piece's.
void encrypt_fmp4_with_map(const std::string& dir, const std::string& playlist,
                           const std::string& key, const std::string& keyURI,
                           const std::string& ivHex);

// Drops the offsets of every #EXT-X-BYTERANGE after the first of the playlist, so that each
// piece follows the previous sub-range of its file.
void drop_byterange_offsets(const std::string& playlistPath);

// A plain media file (".mp4", ".webm", ".mp3", ".ts" by the path's extension) of the given
// length: 320x180 picture with sound, or sound only for ".mp3".
void make_media_file(const std::string& path, double seconds);

// ffprobe's view of a file: "codec_type:codec_name" per stream in order, and the duration.
struct ProbeInfo {
  std::vector<std::string> streams;  // e.g. {"video:h264", "audio:aac"}
  double duration = 0;
};
ProbeInfo ffprobe(const std::string& path);

}  // namespace qlm::testing
