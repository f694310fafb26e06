// Client frames handed to the reader the way a socket hands them over: in
// pieces of any size, each read as far as it goes before the next arrives.
// Shared by the frame table and the frame fuzz target.
#pragma once

#include <QByteArray>
#include <cstdlib>
#include <optional>

#include "web_socket_frames.h"

namespace velanto::server {

// Feeds `input` to `reader` `chunk` bytes at a time and calls `onMessage` for
// each message read, until the input ends or the reader finds a fault.
template <typename OnMessage>
void feedInPieces(WebSocketFrameReader &reader, const QByteArray &input, qsizetype chunk, OnMessage onMessage) {
  QByteArray buffer;
  for (qsizetype fed = 0; fed < input.size() && !reader.fault();) {
    buffer += input.mid(fed, chunk);
    fed += chunk;
    for (;;) {
      std::optional<WebSocketFrameReader::Message> m;
      const qsizetype n = reader.read(buffer, m);
      if (n > buffer.size()) std::abort();  // consumed past what it was given
      if (n == 0) break;
      buffer.remove(0, n);
      if (m) onMessage(*m);
    }
  }
}

}  // namespace velanto::server
