// Poses as belle-sip to the engine, which finds the library whose calls it
// redirects by a part of its file name: this one reads a stream with
// bctbx_recv and TLS with bctbx_ssl_read, but never frees a TLS session
// with bctbx_ssl_context_free, as a belle-sip after an update might not.
// Loaded before the engine, it is the library the engine finds.
#include <bctoolbox/crypto.h>
#include <bctoolbox/port.h>

extern "C" __attribute__((visibility("default"))) long halfGateProbeRead(int fd, void* buffer, size_t length,
                                                                        bctbx_ssl_context_t* ssl) {
  if (ssl != nullptr) return bctbx_ssl_read(ssl, static_cast<unsigned char*>(buffer), length);
  return bctbx_recv(fd, buffer, length, 0);
}
