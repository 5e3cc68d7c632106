// Byte-range retrieval of Common Crawl WARC records.
#include "cc_warc.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "gzip.hpp"
#include "text.hpp"

namespace herdscan {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> byte_range(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return std::nullopt;
  if (offset > std::numeric_limits<std::uint64_t>::max() - (length - 1)) return std::nullopt;
  return fmt::format("bytes={}-{}", offset, offset + (length - 1));
}

std::string_view warc_body(std::string_view record_text) {
  constexpr std::string_view kSeparator = "\r\n\r\n";
  const auto first = record_text.find(kSeparator);
  if (first == std::string_view::npos) return record_text;
  const std::string_view rest = record_text.substr(first + kSeparator.size());
  const auto second = rest.find(kSeparator);
  if (second == std::string_view::npos) return rest;
  return rest.substr(second + kSeparator.size());
}

std::string warc_record_body(std::string_view downloaded) {
  // The bound stops a small record from expanding without end; past it the bytes are used
  // undecoded, like any other record that does not decode.
  const auto decoded = gunzip_first_member(downloaded, kMaxBodyBytes);
  const std::string text = utf8_lossy(decoded ? std::string_view(*decoded) : downloaded);
  return std::string(warc_body(text));
}

namespace {

struct RecordRequest {
  std::string url;
  RequestOptions options;
};

// The request for a record: nothing when the record has no usable file name, offset or length.
std::optional<RecordRequest> record_request(std::string_view cc_data_base,
                                            const CdxRecord& record) {
  if (!record.filename || !record.offset || !record.length) return std::nullopt;
  const auto offset = parse_decimal_u64(*record.offset);
  const auto length = parse_decimal_u64(*record.length);
  if (!offset || !length) return std::nullopt;
  // A range past 2^64 - 1 cannot be asked for; the record is treated as unfetchable.
  const auto range = byte_range(*offset, *length);
  if (!range) return std::nullopt;
  RecordRequest request{fmt::format("{}/{}", cc_data_base, *record.filename), {}};
  request.options.headers.emplace_back("Range", *range);
  return request;
}

}  // namespace

std::optional<std::string> fetch_from_cc_warc(HttpClient& client, std::string_view cc_data_base,
                                              const CdxRecord& record) {
  const auto request = record_request(cc_data_base, record);
  if (!request) return std::nullopt;
  auto response = client.get(request->url, request->options);
  if (!response) return std::nullopt;
  if (response->status != 200 && response->status != 206) return std::nullopt;
  return warc_record_body(response->body);
}

void WarcBodyDigester::write(std::string_view text) {
  constexpr std::string_view kSeparator = "\r\n\r\n";
  while (!text.empty()) {
    if (separators_ >= 2) {
      after_second_.write(text);
      return;
    }
    BodyDigester& current = separators_ == 0 ? *whole_ : *after_first_;
    // A separator that began in an earlier piece, else one inside this piece. Separators do
    // not overlap: the search for the second starts where the first ended.
    std::size_t end = std::string_view::npos;  // just past the separator, in text
    const std::string boundary = tail_ + std::string(text.substr(0, kSeparator.size() - 1));
    const auto across = boundary.find(kSeparator);
    if (across != std::string::npos && across < tail_.size()) {
      end = across + kSeparator.size() - tail_.size();
    } else if (const auto inside = text.find(kSeparator); inside != std::string_view::npos) {
      end = inside + kSeparator.size();
    }
    if (end == std::string_view::npos) {
      current.write(text);
      tail_ += text.substr(text.size() - std::min<std::size_t>(text.size(), 3));
      if (tail_.size() > 3) tail_.erase(0, tail_.size() - 3);
      return;
    }
    current.write(text.substr(0, end));
    if (separators_ == 0) {
      whole_.reset();
    } else {
      after_first_.reset();
    }
    ++separators_;
    tail_.clear();
    text.remove_prefix(end);
  }
}

BodyDigest WarcBodyDigester::finish() {
  if (separators_ == 0) return whole_->finish();
  if (separators_ == 1) return after_first_->finish();
  return after_second_.finish();
}

struct WarcRecordDigester::Inflater {
  z_stream stream{};
  bool initialised = false;
};

WarcRecordDigester::WarcRecordDigester() : inflater_(std::make_unique<Inflater>()) {
  inflater_->initialised = inflateInit2(&inflater_->stream, 16 + MAX_WBITS) == Z_OK;
  if (!inflater_->initialised) gzip_ = Gzip::failed;
}

WarcRecordDigester::~WarcRecordDigester() {
  if (inflater_->initialised) inflateEnd(&inflater_->stream);
}

void WarcRecordDigester::inflate_piece(std::string_view downloaded) {
  z_stream& stream = inflater_->stream;
  std::array<char, 64 * 1024> chunk{};
  while (!downloaded.empty() && gzip_ == Gzip::decoding) {
    // avail_in is 32-bit; feed huge pieces in slices.
    const auto slice = static_cast<uInt>(std::min<std::size_t>(downloaded.size(), 1u << 30));
    // zlib's interface is C: it takes a non-const input pointer but does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(downloaded.data()));
    stream.avail_in = slice;
    downloaded.remove_prefix(slice);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      const int rc = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = chunk.size() - stream.avail_out;
      // The bound counts decoded bytes: past it the record is used undecoded, like any other
      // record that does not decode.
      decoded_bytes_ += produced;
      if (decoded_bytes_ > kMaxBodyBytes ||
          (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)) {
        gzip_ = Gzip::failed;
        return;
      }
      text_.clear();
      decoded_text_.feed(std::string_view(chunk.data(), produced), text_);
      decoded_body_.write(text_);
      if (rc == Z_STREAM_END) {
        gzip_ = Gzip::done;  // bytes after the first member are ignored
        return;
      }
      if (rc == Z_BUF_ERROR) break;  // needs the next piece
    } while (stream.avail_in > 0 || stream.avail_out == 0);
  }
}

void WarcRecordDigester::write(std::string_view downloaded) {
  if (gzip_ == Gzip::done) return;
  inflate_piece(downloaded);
  if (gzip_ == Gzip::done) return;
  // Until the member has decoded, the bytes as they are may still be what is used.
  text_.clear();
  raw_text_.feed(downloaded, text_);
  raw_body_.write(text_);
}

BodyDigest WarcRecordDigester::finish() {
  text_.clear();
  if (gzip_ == Gzip::done) {
    decoded_text_.finish(text_);
    decoded_body_.write(text_);
    return decoded_body_.finish();
  }
  // Not gzip, corrupt, too large, or cut off before the member ended.
  raw_text_.finish(text_);
  raw_body_.write(text_);
  return raw_body_.finish();
}

std::optional<BodyDigest> digest_from_cc_warc(HttpClient& client, std::string_view cc_data_base,
                                              const CdxRecord& record) {
  auto request = record_request(cc_data_base, record);
  if (!request) return std::nullopt;
  WarcRecordDigester digester;
  request->options.on_body = [&digester](std::string_view piece) { digester.write(piece); };
  auto response = client.get(request->url, request->options);
  if (!response) return std::nullopt;
  if (response->status != 200 && response->status != 206) return std::nullopt;
  return digester.finish();
}

}  // namespace herdscan
