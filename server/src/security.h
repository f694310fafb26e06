// Random material and comparisons for the support server. Everything secret
// (codes, agent secrets, access tokens) comes from the kernel's CSPRNG and is
// compared in constant time.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace velanto::server {

// Eight characters without 0, O, 1, I and L: nothing a person can misread.
inline constexpr char kCodeAlphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr int kCodeLength = 8;

// Bytes from getrandom(2); aborts the process rather than hand out weak material.
QByteArray randomBytes(int count);

// A fresh session code, uniform over kCodeAlphabet (rejection sampling).
QString generateCode();

// base64url without padding of `bytes` random bytes.
QString randomToken(int bytes = 32);

// Equal without a timing signal on where, or whether the lengths, differ.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// A conservative estimate of the bits a configured secret carries: its
// length times what each character can be, judged from the kinds of
// characters it uses (a hex text counts 4 bits a character, base64url 6),
// and never more than a text with so few different characters could hold.
double estimatedEntropyBits(const QString &secret);
inline constexpr double kMinTokenEntropyBits = 128;

// The agent's own normalisation: upper case, keep only A-Z and 0-9.
QString normalizeCode(const QString &text);

}  // namespace velanto::server
