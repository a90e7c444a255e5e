// The few functions of libinjection 3.9 that the SQL-injection check calls.
// libinjection has no installed header of its own on this platform: it ships
// inside libmodsecurity.so.3, which exports its C symbols. Only functions that
// need no view of libinjection's state structure are declared, so nothing
// here depends on that structure's layout.
#pragma once

#include <cstddef>

extern "C" {

// libinjection's version text, e.g. "3.9.2". Static storage.
const char* libinjection_version(void);

// Tests [s, s + slen) for SQL injection (any bytes, NUL included: the length
// is given; callers pass std::string data, which a NUL follows). Runs libinjection_sqli_init over
// the input and then libinjection_is_sqli, which tries its own sequence of
// quoting and dialect contexts (so the initial flags do not change the
// verdict). Returns non-zero for SQL injection, with its fingerprint (at most
// five token-type characters) as a NUL-terminated text in `fingerprint`;
// otherwise `fingerprint` is set to the empty text. `fingerprint` must hold at
// least kLibinjectionFingerprintSize bytes.
int libinjection_sqli(const char* s, size_t slen, char fingerprint[]);

}  // extern "C"

// The size of libinjection's own fingerprint buffer (five characters, their
// terminating NUL, and room to spare), which libinjection_sqli copies out.
constexpr size_t kLibinjectionFingerprintSize = 8;
