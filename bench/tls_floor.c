// The floor under a command-line login's time: the least a process can do to meet the portal.
// One TLS handshake with the gateway's login port (the certificate is not checked, and nothing is
// sent over it), then one plain GET of the gateway's page, in the form the client sends it.
// bench/run-bench times this program against `tavex`; it is as lean as a program over mbedTLS
// gets (no shell, no curl): what `tavex` spends above it is the client's own.
//
// Usage: bench_tls_floor TLS_PORT GATEWAY_PORT     (both on 127.0.0.1)
// Exit status 0 when the handshake completed and the page came back with status 200.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

// Every wait has a bound: a silent peer ends the run.
enum { kTimeoutMs = 5000 };

// The handshake's small records go out at once, as the client sends them (no Nagle delay).
static void noDelay(mbedtls_net_context* net) {
    int on = 1;
    setsockopt(net->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static int handshake(const char* port) {
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context rng;
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&rng);
    int ok = mbedtls_ctr_drbg_seed(&rng, mbedtls_entropy_func, &entropy, NULL, 0) == 0 &&
             mbedtls_net_connect(&net, "127.0.0.1", port, MBEDTLS_NET_PROTO_TCP) == 0 &&
             mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
        noDelay(&net);
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &rng);
        mbedtls_ssl_conf_read_timeout(&conf, kTimeoutMs);
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, NULL, mbedtls_net_recv_timeout);
        ok = mbedtls_ssl_setup(&ssl, &conf) == 0;
    }
    int r = ok ? mbedtls_ssl_handshake(&ssl) : -1;
    if (r == 0) mbedtls_ssl_close_notify(&ssl);
    mbedtls_net_free(&net);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&rng);
    mbedtls_entropy_free(&entropy);
    return r == 0;
}

static int get(const char* port) {
    mbedtls_net_context net;
    mbedtls_net_init(&net);
    char request[256], answer[8192];
    int n = snprintf(request, sizeof request,
                     "GET / HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\n"
                     "Host: 127.0.0.1:%s\r\nUser-Agent: Tavex-HttpClient\r\n\r\n", port);
    size_t got = 0;
    int ok = n > 0 && (size_t)n < sizeof request &&
             mbedtls_net_connect(&net, "127.0.0.1", port, MBEDTLS_NET_PROTO_TCP) == 0 &&
             mbedtls_net_send(&net, (const unsigned char*)request, (size_t)n) == n;
    // The gateway closes the connection after its answer.
    while (ok && got < sizeof answer - 1) {
        int r = mbedtls_net_recv_timeout(&net, (unsigned char*)answer + got,
                                         sizeof answer - 1 - got, kTimeoutMs);
        if (r <= 0) break;
        got += (size_t)r;
    }
    answer[got] = '\0';
    mbedtls_net_free(&net);
    return ok && strncmp(answer, "HTTP/1.1 200 ", 13) == 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s TLS_PORT GATEWAY_PORT\n", argv[0]);
        return 2;
    }
    if (!handshake(argv[1])) {
        fprintf(stderr, "bench_tls_floor: no TLS handshake with 127.0.0.1:%s\n", argv[1]);
        return 1;
    }
    if (!get(argv[2])) {
        fprintf(stderr, "bench_tls_floor: no page from 127.0.0.1:%s\n", argv[2]);
        return 1;
    }
    return 0;
}
