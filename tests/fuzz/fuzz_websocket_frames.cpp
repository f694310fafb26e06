// Client WebSocket frames as the support server reads them. Beyond not
// crashing: input read whole and input read in pieces of any size give the
// same messages and the same fault, and nothing is consumed past the input.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame_feed.h"
#include "web_socket_frames.h"

using velanto::server::WebSocketFrameReader;

namespace {

std::vector<std::string> readAll(const QByteArray &input, qsizetype chunk, qint64 cap) {
  WebSocketFrameReader reader;
  reader.setMaxFrameBytes(cap);
  reader.setMaxMessageBytes(cap * 2);
  std::vector<std::string> seen;
  velanto::server::feedInPieces(reader, input, chunk, [&](const WebSocketFrameReader::Message &m) {
    if (m.kind == WebSocketFrameReader::Kind::Text && !velanto::server::isValidUtf8(m.payload)) std::abort();
    seen.push_back(std::to_string(static_cast<int>(m.kind)) + ":" + m.payload.toStdString());
  });
  if (reader.fault()) seen.push_back("fault:" + std::to_string(reader.fault()));
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece size, the second the size cap.
  const qsizetype chunk = 1 + data[0] % 16;
  const qint64 cap = 1 + static_cast<qint64>(data[1]) * 16;
  const QByteArray input(reinterpret_cast<const char *>(data + 2), static_cast<qsizetype>(size - 2));
  if (readAll(input, input.size() + 1, cap) != readAll(input, chunk, cap)) std::abort();
  return 0;
}
