// Client frames as the server reads them: whole, fragmented, interleaved
// with control frames, and every way a frame can be wrong.
#include <gtest/gtest.h>

#include <QtEndian>
#include <string>
#include <vector>

#include "frame_feed.h"
#include "web_socket_frames.h"

using velanto::server::isValidUtf8;
using velanto::server::webSocketAccept;
using velanto::server::webSocketFrame;
using velanto::server::WebSocketFrameReader;
namespace ws_close = velanto::server::ws_close;

namespace {

// Builds client frames byte by byte, feeds them to the frame reader in pieces and compares the
// messages and fault code that come out with a table of expected strings. Each input runs at
// several piece sizes, because the result must not depend on how the bytes were split on arrival.
// A second test covers the server's direction: the handshake answer, the headers of outgoing
// frames and the UTF-8 check by itself.
constexpr quint8 kFin = 0x80;

// A client frame: `first` is the first byte as sent (FIN, RSV, opcode).
QByteArray frame(quint8 first, const QByteArray &payload, bool masked = true) {
  QByteArray f;
  f.append(static_cast<char>(first));
  // The mask flag is the top bit of the second byte and shares that byte with the 7-bit length,
  // hence the OR below.
  const quint8 maskBit = masked ? 0x80 : 0x00;
  const auto n = static_cast<quint64>(payload.size());
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 16-bit or 64-bit
  // big-endian length instead. A masked payload of 5 gives 0x85, one of 300 gives 0xFE 0x01 0x2C.
  if (n < 126) {
    f.append(static_cast<char>(maskBit | n));
  } else if (n < 65536) {
    f.append(static_cast<char>(maskBit | 126));
    char b[2];
    qToBigEndian<quint16>(static_cast<quint16>(n), b);
    f.append(b, 2);
  } else {
    f.append(static_cast<char>(maskBit | 127));
    char b[8];
    qToBigEndian<quint64>(n, b);
    f.append(b, 8);
  }
  if (!masked) return f + payload;
  const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  f.append(mask, 4);
  // The four mask bytes repeat over the payload: byte 5 uses mask[1]. The first byte of "hola"
  // goes out as 0x68 ^ 0x37 = 0x5F.
  for (qsizetype i = 0; i < payload.size(); ++i) f.append(static_cast<char>(payload[i] ^ mask[i & 3]));
  return f;
}

// The code goes first in network byte order, so 1000 becomes 0x03 0xE8, and the reason text
// follows directly.
QByteArray closePayload(quint16 code, const QByteArray &reason = {}) {
  char b[2];
  qToBigEndian<quint16>(code, b);
  return QByteArray(b, 2) + reason;
}

// What the reader made of the input: one "kind:payload" per message, then
// "fault:<code>" if it stopped on one.
std::vector<std::string> readAll(const QByteArray &input, qint64 maxFrame, qint64 maxMessage, qsizetype chunk) {
  WebSocketFrameReader reader;
  reader.setMaxFrameBytes(maxFrame);
  reader.setMaxMessageBytes(maxMessage);
  std::vector<std::string> seen;
  velanto::server::feedInPieces(reader, input, chunk, [&](const WebSocketFrameReader::Message &m) {
    // Indexed by the numeric value of the message kind, so the order here must match the reader's
    // enum.
    static const char *const names[] = {"text", "binary", "ping", "pong", "close"};
    seen.push_back(std::string(names[static_cast<int>(m.kind)]) + ":" + m.payload.toStdString());
  });
  if (reader.fault()) seen.push_back("fault:" + std::to_string(reader.fault()));
  return seen;
}

TEST(WebSocketFrames, ClientFramesAreReadStrictly) {
  struct Case {
    const char *name;
    QByteArray input;
    std::vector<std::string> expected;
    qint64 maxFrame = 1024;
    qint64 maxMessage = 1024;
  };
  // Announces 0x100000 = 1048576 bytes but carries neither mask nor payload, so the fault must
  // come without waiting for them. The explicit sizes keep the zero bytes, at which a plain
  // literal would end.
  const QByteArray bigHeaderOnly = QByteArray("\x81\xff", 2) + QByteArray("\x00\x00\x00\x00\x00\x10\x00\x00", 8);
  // The optional last two numbers are the frame cap and the message cap. They are checked
  // separately: 17 bytes break a frame cap of 16 although the message cap is 64, and two fragments
  // of 10 each pass the frame cap but total 20, over a message cap of 16.
  const std::vector<Case> cases = {
      {"one text frame", frame(kFin | 0x1, "hola"), {"text:hola"}},
      {"binary", frame(kFin | 0x2, "\x01\x02"), {"binary:\x01\x02"}},
      {"fragments joined", frame(0x1, "ho") + frame(0x0, "") + frame(kFin | 0x0, "la"), {"text:hola"}},
      {"ping between fragments comes first",
       frame(0x1, "ho") + frame(kFin | 0x9, "p") + frame(kFin | 0x0, "la"),
       {"ping:p", "text:hola"}},
      {"pong between fragments", frame(0x1, "ho") + frame(kFin | 0xA, "") + frame(kFin | 0x0, "la"),
       {"pong:", "text:hola"}},
      {"close between fragments", frame(0x1, "ho") + frame(kFin | 0x8, closePayload(1000, "bye")),
       {"close:" + closePayload(1000, "bye").toStdString()}},
      {"empty close", frame(kFin | 0x8, ""), {"close:"}},
      {"character split across fragments", frame(0x1, "\xc3") + frame(kFin | 0x0, "\xa1"), {"text:\xc3\xa1"}},
      {"bad UTF-8 across fragments", frame(0x1, "\xc3") + frame(kFin | 0x0, "A"), {"fault:1007"}},
      {"text cut inside a character", frame(kFin | 0x1, "\xe2\x82"), {"fault:1007"}},
      {"overlong form", frame(kFin | 0x1, "\xc0\xaf"), {"fault:1007"}},
      {"overlong three-byte form", frame(kFin | 0x1, "\xe0\x80\xaf"), {"fault:1007"}},
      {"overlong four-byte form", frame(kFin | 0x1, "\xf0\x80\x80\xaf"), {"fault:1007"}},
      {"surrogate", frame(kFin | 0x1, "\xed\xa0\x80"), {"fault:1007"}},
      {"past U+10FFFF", frame(kFin | 0x1, "\xf4\x90\x80\x80"), {"fault:1007"}},
      {"binary need not be UTF-8", frame(kFin | 0x2, "\xc3"), {"binary:\xc3"}},
      {"unmasked", frame(kFin | 0x1, "hola", false), {"fault:1002"}},
      {"unmasked after a good one", frame(kFin | 0x1, "a") + frame(kFin | 0x1, "b", false), {"text:a", "fault:1002"}},
      {"RSV1", frame(kFin | 0x40 | 0x1, "x"), {"fault:1002"}},
      {"RSV3", frame(kFin | 0x10 | 0x1, "x"), {"fault:1002"}},
      {"opcode 3", frame(kFin | 0x3, "x"), {"fault:1002"}},
      {"opcode 0xB", frame(kFin | 0xB, "x"), {"fault:1002"}},
      {"continuation with nothing to continue", frame(kFin | 0x0, "x"), {"fault:1002"}},
      {"new message inside a fragmented one", frame(0x1, "a") + frame(kFin | 0x1, "b"), {"fault:1002"}},
      {"fragmented ping", frame(0x9, "p"), {"fault:1002"}},
      {"ping over 125 bytes", frame(kFin | 0x9, QByteArray(126, 'p')), {"fault:1002"}},
      {"close with a one-byte body", frame(kFin | 0x8, "\x03"), {"fault:1002"}},
      {"close with a reserved code", frame(kFin | 0x8, closePayload(1005)), {"fault:1002"}},
      {"close with code 999", frame(kFin | 0x8, closePayload(999)), {"fault:1002"}},
      {"close with a bad UTF-8 reason", frame(kFin | 0x8, closePayload(1000, "\xff")), {"fault:1007"}},
      {"close with an application code", frame(kFin | 0x8, closePayload(4000)),
       {"close:" + closePayload(4000).toStdString()}},
      {"length not in its shortest form", QByteArray("\x81\xfe\x00\x05\0\0\0\0hello", 12), {"fault:1002"}},
      {"64-bit length with the top bit", QByteArray("\x81\xff\x80\0\0\0\0\0\0\x01", 10), {"fault:1002"}},
      {"frame at the cap", frame(kFin | 0x1, QByteArray(16, 'a')), {"text:" + std::string(16, 'a')}, 16, 16},
      {"frame over the cap", frame(kFin | 0x1, QByteArray(17, 'a')), {"fault:1009"}, 16, 64},
      {"too big judged from the header alone", bigHeaderOnly, {"fault:1009"}},
      {"message over the cap across fragments", frame(0x1, QByteArray(10, 'a')) + frame(kFin | 0x0, QByteArray(10, 'a')),
       {"fault:1009"}, 16, 16},
      {"control frames do not count toward the cap", frame(kFin | 0x9, QByteArray(100, 'p')),
       {"ping:" + std::string(100, 'p')}, 16, 16},
      {"long frame", frame(kFin | 0x1, QByteArray(70000, 'z')), {"text:" + std::string(70000, 'z')}, 1 << 20,
       1 << 20},
  };
  for (const Case &c : cases) {
    // One byte at a time splits every header, mask and multi-byte character; seven makes the cuts
    // fall at varying places within frames.
    for (qsizetype chunk : {c.input.size(), qsizetype{1}, qsizetype{7}}) {
      EXPECT_EQ(readAll(c.input, c.maxFrame, c.maxMessage, std::max<qsizetype>(chunk, 1)), c.expected)
          << c.name << " (fed " << chunk << " bytes at a time)";
    }
  }
}

TEST(WebSocketFrames, ServerFramesAndHandshake) {
  // The example key and answer every WebSocket implementation agrees on.
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  struct Case {
    qsizetype length;
    QByteArray header;
  };
  // The lengths sit at the edges of the three forms: 125 is the last in one byte, 126 the first in
  // 16 bits and 65536 the first in 64 bits.
  for (const Case &c : {Case{0, QByteArray("\x81\x00", 2)}, Case{125, "\x81\x7d"},
                        Case{126, QByteArray("\x81\x7e\x00\x7e", 4)},
                        Case{65536, QByteArray("\x81\x7f\0\0\0\0\0\x01\0\0", 10)}}) {
    const QByteArray out = webSocketFrame(0x1, QByteArray(c.length, 'x'));
    EXPECT_EQ(out.left(c.header.size()).toHex(), c.header.toHex()) << c.length;  // unmasked, shortest length
    // A mask key would add four bytes, so the total size also shows that none was written.
    EXPECT_EQ(out.size(), c.header.size() + c.length);
  }
  // One character each of one, two, three and four bytes.
  EXPECT_TRUE(isValidUtf8("a\xc3\xa1\xe2\x82\xac\xf0\x9f\x98\x80"));
  // 0xF8 would lead a five-byte sequence, which UTF-8 does not allow.
  EXPECT_FALSE(isValidUtf8("\xf8\x88\x80\x80\x80"));
}

}  // namespace
