#include "security.h"

#include <sys/random.h>

#include <QCryptographicHash>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velanto::server {

QByteArray randomBytes(int count) {
  QByteArray out(count, '\0');
  int filled = 0;
  while (filled < count) {
    const ssize_t n = getrandom(out.data() + filled, static_cast<size_t>(count - filled), 0);
    if (n < 0) {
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
  for (qsizetype i = 0; i < ha.size(); ++i) diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
  return diff == 0;
}

QString normalizeCode(const QString &text) {
  const QString upper = text.toUpper();
  QString out;
  out.reserve(upper.size());
  for (QChar c : upper) {
    if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
      out.append(c);
    }
  }
  return out;
}

}  // namespace velanto::server
