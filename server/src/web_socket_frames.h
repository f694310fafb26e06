// WebSocket frames as the server reads and writes them. A client's frames
// are read strictly: a frame that is not masked, sets a reserved bit, carries
// an unknown opcode, breaks the fragmentation rules, or a text that is not
// UTF-8, is a fault with the matching close code.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

namespace velanto::server {

namespace ws_close {
constexpr quint16 kNormal = 1000;
constexpr quint16 kGoingAway = 1001;
constexpr quint16 kProtocolError = 1002;
constexpr quint16 kUnsupportedData = 1003;
constexpr quint16 kBadPayload = 1007;  // a text that is not UTF-8
constexpr quint16 kPolicyViolated = 1008;
constexpr quint16 kTooBig = 1009;
}  // namespace ws_close

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF, no sequence cut short.
bool isValidUtf8(QByteArrayView bytes);

// The value of Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
QByteArray webSocketAccept(const QByteArray &clientKey);

// Reads client frames one at a time and puts fragmented messages together.
class WebSocketFrameReader {
 public:
  enum class Kind { Text, Binary, Ping, Pong, Close };
  struct Message {
    Kind kind;
    QByteArray payload;  // unmasked; for Close, the status code and reason as sent
  };

  // Reads at most one frame from the start of `data` and returns how many
  // bytes it took: 0 while the frame is not all there yet (or after a
  // fault). A finished message or control frame is put in `out`.
  qsizetype read(QByteArrayView data, std::optional<Message> &out);
  // 0 while the input is sound; otherwise the close code it deserves, and
  // nothing more is read.
  quint16 fault() const { return fault_; }

  // The largest payload one frame, and one whole message, may carry.
  void setMaxFrameBytes(qint64 bytes) { maxFrame_ = bytes; }
  void setMaxMessageBytes(qint64 bytes) { maxMessage_ = bytes; }

 private:
  qsizetype fail(quint16 code) {
    fault_ = code;
    partial_.clear();
    return 0;
  }

  qint64 maxFrame_ = 1 << 20;
  qint64 maxMessage_ = 1 << 20;
  quint16 fault_ = 0;
  bool inMessage_ = false;  // a data message began and awaits its final frame
  Kind partialKind_ = Kind::Text;
  QByteArray partial_;
};

// Writes one unmasked server frame.
QByteArray webSocketFrame(quint8 opcode, QByteArrayView payload);

}  // namespace velanto::server
