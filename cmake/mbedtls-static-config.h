// Added to mbedTLS's default configuration in a static build (StaticMbedtls.cmake): the locks
// Debian's own build turns on, so that the static programs run on the library as the tested
// dynamic ones do (the engine's report threads and the simulator's connections use it from
// several threads).
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD
