#ifndef TAVRO_PROXY_INFO_H
#define TAVRO_PROXY_INFO_H

// The client's network proxy configuration, as it reaches the application in
// the proxy_info element of the init data: an HTTP and a SOCKS proxy with
// server, port and credentials, the hosts reached without proxy, and the
// result of a proxy auto-detection.
//
// The two password fields hold credentials in plain text as the client gives
// them. They leave the record only through write(), into the init data
// element; nothing here logs or shows them.
//
// A plain value that owns no resources and copies with the default copy. One
// thread at a time per record.

#include "miofile.h"
#include "parse.h"

struct PROXY_INFO {
    bool configured;  // a server name is known
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO() { clear(); }

    // Reads the inside of a proxy_info element whose start tag has been read,
    // through its end tag, over a zeroed record (ports 0 when absent). 0, or
    // -112 (ERR_XML_PARSE) when the input ends first; the fields read so far
    // stay set and `configured` is false.
    int parse(XML_PARSER& xp);
    // parse(), and on success turns on each use_ flag whose server (or, for
    // authentication, user) name is given. parse()'s result.
    int parse_config(XML_PARSER& xp);
    // The whole proxy_info element, one element per line. Returns 0.
    int write(MIOFILE& out);
    // Nothing configured, the three ports 80.
    void clear();

private:
    // Every flag false, every text empty, every number 0.
    void zero();
};

#endif
