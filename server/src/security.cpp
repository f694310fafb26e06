/*
 * Draws random bytes from the kernel and shapes them into session codes and tokens, then supplies
 * the string checks used around them: comparison, strength estimate and code clean-up. Both
 * generators draw through randomBytes, so a failing random source ends the process there and they
 * need no error result. The functions share no mutable state and can be called in any order.
 */
#include "security.h"

#include <sys/random.h>

#include <QCryptographicHash>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velanto::server {

QByteArray randomBytes(int count) {
  QByteArray out(count, '\0');
  int filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the remainder and
    // writes after what is already filled.
    const ssize_t n = getrandom(out.data() + filled, static_cast<size_t>(count - filled), 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so filled is still right and
      // the call can be repeated.
      if (errno == EINTR) continue;
      std::fputs("velanto-support-server: no hay fuente aleatoria del sistema\n", stderr);
      std::abort();
    }
    filled += static_cast<int>(n);
  }
  return out;
}

QString generateCode() {
  constexpr int alphabetSize = sizeof(kCodeAlphabet) - 1;  // 31
  constexpr int limit = 256 - (256 % alphabetSize);        // 248: keeps r % 31 uniform
  QString code;
  code.reserve(kCodeLength);
  while (code.size() < kCodeLength) {
    const QByteArray pool = randomBytes(16);
    for (char c : pool) {
      const int r = static_cast<unsigned char>(c);
      // 256 % 31 is 8, so bytes 248 to 255 would give the first eight characters a ninth chance
      // each. If too many are dropped, the outer loop draws another pool.
      if (r >= limit) continue;
      code.append(QLatin1Char(kCodeAlphabet[r % alphabetSize]));
      if (code.size() == kCodeLength) break;
    }
  }
  return code;
}

QString randomToken(int bytes) {
  return QString::fromLatin1(
      randomBytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b) {
  // Hashing first makes both sides the same length, so the loop below never
  // depends on the attacker's input length.
  const QByteArray ha = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
  const QByteArray hb = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
  unsigned char diff = 0;
  // OR keeps every differing bit and the loop has no early exit, so its running time does not show
  // where the digests part.
  for (qsizetype i = 0; i < ha.size(); ++i) diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
  return diff == 0;
}

double estimatedEntropyBits(const QString &secret) {
  if (secret.isEmpty()) return 0;
  bool digit = false, lower = false, upper = false, urlSafe = false, other = false;
  bool hexOnlyLower = true, hexOnlyUpper = true;
  QSet<QChar> distinct;
  for (QChar c : secret) {
    distinct.insert(c);
    const bool isDigit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const bool isLower = c >= QLatin1Char('a') && c <= QLatin1Char('z');
    const bool isUpper = c >= QLatin1Char('A') && c <= QLatin1Char('Z');
    digit |= isDigit;
    lower |= isLower;
    upper |= isUpper;
    urlSafe |= c == QLatin1Char('-') || c == QLatin1Char('_');
    other |= !isDigit && !isLower && !isUpper && c != QLatin1Char('-') && c != QLatin1Char('_');
    hexOnlyLower &= isDigit || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    hexOnlyUpper &= isDigit || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
  }
  double alphabet = (digit ? 10 : 0) + (lower ? 26 : 0) + (upper ? 26 : 0) + (urlSafe ? 2 : 0) + (other ? 32 : 0);
  // One letter case plus digits reads as hex: "deadbeef" counts 4 bits a character, not log2(26).
  // Mixed case clears both flags and keeps the larger alphabet.
  if (hexOnlyLower || hexOnlyUpper) alphabet = 16;
  const double perCharacter = std::log2(std::max(2.0, alphabet));
  // "abababab..." is long but says little: few different characters cap the
  // estimate as if no character could appear more than eight times.
  const double fromDistinct = static_cast<double>(distinct.size()) * 8 * perCharacter;
  // For 64 characters of alternating "ab", length gives 64 * 4 = 256 bits but two distinct
  // characters give 2 * 8 * 4 = 64, so 64 is returned.
  return std::min(static_cast<double>(secret.size()) * perCharacter, fromDistinct);
}

QString normalizeCode(const QString &text) {
  const QString upper = text.toUpper();
  QString out;
  out.reserve(upper.size());
  for (QChar c : upper) {
    // Separators vanish, so "abcd-2345" becomes "ABCD2345". Length is not checked here: judgeJoin
    // compares it with kCodeLength before the lookup.
    if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
      out.append(c);
    }
  }
  return out;
}

}  // namespace velanto::server
