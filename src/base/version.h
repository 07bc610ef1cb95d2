// The agent's version, kept in this one place: the `version` command, the
// usage text, the enrollment request and the Windows version resource all
// take it from here. The resource compiler includes this file too, so it
// holds only macros outside the C++ part.
#ifndef QUORIN_BASE_VERSION_H_
#define QUORIN_BASE_VERSION_H_

#define QUORIN_VERSION_MAJOR 1
#define QUORIN_VERSION_MINOR 0
#define QUORIN_VERSION_PATCH 0

#define QUORIN_VERSION_STR_(x) #x
#define QUORIN_VERSION_STR(x) QUORIN_VERSION_STR_(x)
// "1.0.0"
#define QUORIN_VERSION                                                 \
  QUORIN_VERSION_STR(QUORIN_VERSION_MAJOR)                             \
  "." QUORIN_VERSION_STR(QUORIN_VERSION_MINOR) "." QUORIN_VERSION_STR( \
      QUORIN_VERSION_PATCH)

#ifndef RC_INVOKED
namespace quorin {
inline constexpr char kVersion[] = QUORIN_VERSION;
}  // namespace quorin
#endif

#endif  // QUORIN_BASE_VERSION_H_
