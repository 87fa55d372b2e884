#include "proxy_info.h"

#include "error_numbers.h"

namespace {

// One "    <name>text</name>" line. Every text is escaped, so that whatever
// it holds (a '<', a line feed) cannot change the element or the line
// layout that readers of single lines rely on; the readers undo it.
void put_text(MIOFILE& out, const char* name, const char* value) {
    char escaped[2048];
    xml_escape(value, escaped, sizeof escaped);
    out.printf("    <%s>%s</%s>\n", name, escaped, name);
}

void put_int(MIOFILE& out, const char* name, int value) {
    out.printf("    <%s>%d</%s>\n", name, value, name);
}

void put_flag(MIOFILE& out, const char* name, bool value) {
    if (value) out.printf("    <%s/>\n", name);
}

}  // namespace

void PROXY_INFO::zero() {
    configured = false;
    use_http_proxy = false;
    use_http_auth = false;
    http_server_name[0] = 0;
    http_server_port = 0;
    http_user_name[0] = 0;
    http_user_passwd[0] = 0;
    use_socks_proxy = false;
    socks_server_name[0] = 0;
    socks_server_port = 0;
    socks5_user_name[0] = 0;
    socks5_user_passwd[0] = 0;
    no_proxy[0] = 0;
    autodetect_protocol = 0;
    autodetect_server_name[0] = 0;
    autodetect_port = 0;
}

void PROXY_INFO::clear() {
    zero();
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    zero();
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/proxy_info")) {
            configured = socks_server_name[0] || http_server_name[0];
            return 0;
        }
        // Anything else, known or not, is simply passed over.
        (void)(xp.parse_bool("use_http_proxy", use_http_proxy) ||
               xp.parse_bool("use_socks_proxy", use_socks_proxy) ||
               xp.parse_bool("use_http_auth", use_http_auth) ||
               xp.parse_str_cut("socks_server_name", socks_server_name, sizeof socks_server_name) ||
               xp.parse_int("socks_server_port", socks_server_port) ||
               xp.parse_str_cut("http_server_name", http_server_name, sizeof http_server_name) ||
               xp.parse_int("http_server_port", http_server_port) ||
               xp.parse_str_cut("socks5_user_name", socks5_user_name, sizeof socks5_user_name) ||
               xp.parse_str_cut("socks5_user_passwd", socks5_user_passwd,
                                sizeof socks5_user_passwd) ||
               xp.parse_str_cut("http_user_name", http_user_name, sizeof http_user_name) ||
               xp.parse_str_cut("http_user_passwd", http_user_passwd, sizeof http_user_passwd) ||
               xp.parse_str_cut("no_proxy", no_proxy, sizeof no_proxy));
    }
    return ERR_XML_PARSE;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) {
    out.printf("<proxy_info>\n");
    put_flag(out, "use_http_proxy", use_http_proxy);
    put_flag(out, "use_socks_proxy", use_socks_proxy);
    put_flag(out, "use_http_auth", use_http_auth);
    put_text(out, "socks_server_name", socks_server_name);
    put_int(out, "socks_server_port", socks_server_port);
    put_text(out, "http_server_name", http_server_name);
    put_int(out, "http_server_port", http_server_port);
    put_text(out, "socks5_user_name", socks5_user_name);
    put_text(out, "socks5_user_passwd", socks5_user_passwd);
    put_text(out, "http_user_name", http_user_name);
    put_text(out, "http_user_passwd", http_user_passwd);
    put_text(out, "no_proxy", no_proxy);
    if (autodetect_server_name[0]) {
        put_int(out, "autodetect_protocol", autodetect_protocol);
        put_text(out, "autodetect_server_name", autodetect_server_name);
        put_int(out, "autodetect_port", autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
