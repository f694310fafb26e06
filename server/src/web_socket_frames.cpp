/*
 * Turns raw bytes into WebSocket messages and payloads back into frames. A caller hands the reader
 * the start of its buffer, drops as many bytes as it reports taken and calls again with the rest.
 * The reader checks the header first, then waits for the whole frame, then unmasks it. Data
 * fragments gather in a buffer that lives across calls, while control frames are delivered at once
 * and leave that buffer alone. The first broken rule sets a lasting fault, after which nothing is
 * read.
 */
#include "web_socket_frames.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <algorithm>

namespace velanto::server {
namespace {

// 1004 to 1006 and 1015 to 2999 are refused, so a Close frame carrying 1005 is a protocol error
// even though its length is right.
bool isKnownCloseCode(quint16 code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

bool isValidUtf8(QByteArrayView bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    // Only the second byte can reveal an overlong form, a surrogate or a value past the end. E0 9F
    // 80 fails because 9F is below A0, and ED A0 80 fails because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      if (c == 0xe0) lo = 0xa0;       // overlong
      else if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      if (c == 0xf0) lo = 0x90;       // overlong
      else if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
    } else {
      return false;
    }
    // The lead byte counts too: with more = 2, three bytes must remain, so two left gives 2 <= 2
    // and a refusal before p[2] could be read past the end.
    if (end - p <= more) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= more; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += more + 1;
  }
  return true;
}

// The key is hashed exactly as given, neither trimmed nor decoded, so the caller must pass the
// bare header value.
QByteArray webSocketAccept(const QByteArray &clientKey) {
  return QCryptographicHash::hash(clientKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
      .toBase64();
}

QByteArray webSocketFrame(quint8 opcode, QByteArrayView payload) {
  const auto n = static_cast<quint64>(payload.size());
  QByteArray frame;
  // The longest header is 10 bytes: two fixed ones and an eight-byte length.
  frame.reserve(static_cast<qsizetype>(n) + 10);
  frame.append(static_cast<char>(0x80 | opcode));
  // The shortest length form must be used. 125 fits in the second byte, 126 is written as 126, 0,
  // 126, and 65536 is the first to need eight bytes.
  if (n < 126) {
    frame.append(static_cast<char>(n));
  } else if (n < 65536) {
    frame.append(static_cast<char>(126));
    char b[2];
    qToBigEndian<quint16>(static_cast<quint16>(n), b);
    frame.append(b, 2);
  } else {
    frame.append(static_cast<char>(127));
    char b[8];
    qToBigEndian<quint64>(n, b);
    frame.append(b, 8);
  }
  frame.append(payload);
  return frame;
}

qsizetype WebSocketFrameReader::read(QByteArrayView data, std::optional<Message> &out) {
  if (fault_ || data.size() < 2) return 0;
  const auto b0 = static_cast<quint8>(data[0]);
  const auto b1 = static_cast<quint8>(data[1]);
  const bool fin = (b0 & 0x80) != 0;
  const quint8 opcode = b0 & 0x0f;
  // No extension was agreed, so no reserved bit may be set; and every frame
  // from a client is masked, so that a page cannot steer the bytes a proxy sees.
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return fail(ws_close::kProtocolError);
  const bool control = (opcode & 0x08) != 0;
  if (opcode > 0x02 && opcode != 0x08 && opcode != 0x09 && opcode != 0x0a) return fail(ws_close::kProtocolError);
  quint64 length = b1 & 0x7f;
  if (control && (!fin || length > 125)) return fail(ws_close::kProtocolError);
  if (opcode == 0x00 && !inMessage_) return fail(ws_close::kProtocolError);
  if ((opcode == 0x01 || opcode == 0x02) && inMessage_) return fail(ws_close::kProtocolError);
  qsizetype header = 2;
  if (length == 126) {
    if (data.size() < 4) return 0;
    length = qFromBigEndian<quint16>(data.data() + 2);
    if (length < 126) return fail(ws_close::kProtocolError);  // not the shortest form
    header = 4;
  } else if (length == 127) {
    if (data.size() < 10) return 0;
    length = qFromBigEndian<quint64>(data.data() + 2);
    if ((length >> 63) != 0 || length < 65536) return fail(ws_close::kProtocolError);
    header = 10;
  }
  if (!control) {
    // Judged from the header: a frame past its cap is never waited for.
    if (length > static_cast<quint64>(std::max<qint64>(maxFrame_, 0)) ||
        static_cast<quint64>(partial_.size()) + length > static_cast<quint64>(std::max<qint64>(maxMessage_, 0))) {
      return fail(ws_close::kTooBig);
    }
  }
  const qsizetype total = header + 4 + static_cast<qsizetype>(length);
  if (data.size() < total) return 0;
  const char *mask = data.data() + header;
  const char *src = mask + 4;
  auto unmaskInto = [&](QByteArray &dst) {
    // The old size is taken before resizing, and the write pointer after it, since resizing may
    // move the buffer. The mask index starts from zero for each frame, not for each message.
    const qsizetype at = dst.size();
    dst.resize(at + static_cast<qsizetype>(length));
    char *d = dst.data() + at;
    for (qsizetype i = 0; i < static_cast<qsizetype>(length); ++i) d[i] = static_cast<char>(src[i] ^ mask[i & 3]);
  };
  if (control) {
    QByteArray payload;
    unmaskInto(payload);
    if (opcode == 0x08) {
      // A Close payload is empty or starts with a two-byte code, so a single byte can be neither.
      if (payload.size() == 1) return fail(ws_close::kProtocolError);
      if (payload.size() >= 2) {
        if (!isKnownCloseCode(qFromBigEndian<quint16>(payload.constData()))) return fail(ws_close::kProtocolError);
        if (!isValidUtf8(QByteArrayView(payload).sliced(2))) return fail(ws_close::kBadPayload);
      }
      out = Message{Kind::Close, std::move(payload)};
    } else {
      out = Message{opcode == 0x09 ? Kind::Ping : Kind::Pong, std::move(payload)};
    }
    return total;
  }
  if (opcode != 0x00) {
    partialKind_ = opcode == 0x01 ? Kind::Text : Kind::Binary;
    partial_.clear();
  }
  unmaskInto(partial_);
  // Set on every data frame: an unfinished one makes the next data frame have to be a
  // continuation, and a final one allows a new message.
  inMessage_ = !fin;
  if (fin) {
    // Judged whole: a character may be split across frames.
    if (partialKind_ == Kind::Text && !isValidUtf8(partial_)) return fail(ws_close::kBadPayload);
    out = Message{partialKind_, std::move(partial_)};
    // A moved-from array has no promised content, and the message cap counts its size, so it is
    // set back to empty.
    partial_ = QByteArray();
  }
  return total;
}

}  // namespace velanto::server
