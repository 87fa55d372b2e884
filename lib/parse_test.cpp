/*
 * Runs the XML pull reader, the one-line element functions, the escaping pair, the heap string
 * helpers and the MIOFILE wrapper against small texts held in memory. Most tests walk a table of
 * rows and build a new document or buffer for each row, so no state passes from one row to the
 * next. For the element readers a row goes through check_reader_cases, which places the parser on
 * the start tag, lets run_reader call the chosen reader, and then looks at the next item to see
 * how much input was used up. Reading that next item drains the document, so it has to be the last
 * thing done with one.
 */
#include "parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using test_support::StderrCapture;

// A document in memory with a parser over it, and what the parser reads.
class Doc : public test_support::MemoryDoc {
public:
    // The text may hold zero bytes. Rows that need one build the std::string with an explicit
    // length, since a plain literal would end at the zero.
    explicit Doc(std::string text) : MemoryDoc(std::move(text)) {}

    // The items that get_tag reads from here on: "<name>" for a tag, "'text'"
    // for text or CDATA, and "EOF" once get_tag reports the end.
    std::vector<std::string> items() {
        XML_PARSER& p = xp();
        std::vector<std::string> out;
        // get_tag returns true both at the end of input and for an item that does not fit, so
        // "EOF" in a row can stand for either.
        while (!p.get_tag()) {
            out.push_back(p.at_tag ? "<" + std::string(p.tag_text) + ">"
                                   : "'" + std::string(p.tag_text) + "'");
        }
        out.push_back("EOF");
        return out;
    }
    // Reads the whole rest of the document and gives back its first item, so a second call on the
    // same document yields "EOF". The list holds at least the final "EOF", so front() has an
    // element even when nothing is left.
    std::string next_item() { return items().front(); }
};

using Items = std::vector<std::string>;

// A document's start, to name a failing row without flooding the output.
std::string label(const std::string& xml) {
    // The total length is kept beside the first 80 characters, so two long texts that start alike
    // but differ in length still get different labels: "<e>", 100000 letters and "</e>" end in
    // "... (100007)".
    return xml.size() <= 80 ? xml : xml.substr(0, 80) + "... (" + std::to_string(xml.size()) + ")";
}

// Compares the full item sequence of each document, so an extra, lost or split item fails the row.
// Text that the input breaks off, as in "<a>text", is not delivered as an item: the end is
// reported in its place.
TEST(XmlScanner, ItemsOfDocuments) {
    // The filler repeats pieces that resemble a comment's end but never contains "-->". At more
    // than 10000 characters the comment is also over twice the size of tag_text, so skipping it
    // must not depend on its fitting there.
    std::string long_comment = "<!--";
    while (long_comment.size() < 10000) long_comment += "-x-> - -- >";
    long_comment += "-->";
    struct Case {
        std::string xml;
        Items items;
    } cases[] = {
        {"<a>b</a>", {"<a>", "'b'", "</a>", "EOF"}},
        {"  <a>\n  x  y \t\n</a>  ", {"<a>", "'x  y'", "</a>", "EOF"}},
        // Comments anywhere between items vanish; one inside a text splits it.
        {"<!-- c --><a><!--x-->v<!-- y --></a>", {"<a>", "'v'", "</a>", "EOF"}},
        {"<a>v<!--c-->w</a>", {"<a>", "'v'", "'w'", "</a>", "EOF"}},
        {long_comment + "<a/>", {"<a/>", "EOF"}},
        {"<!----><!-- a ---><a/>", {"<a/>", "EOF"}},
        // CDATA is kept raw, trimmed, and is not a tag.
        {"<a><![CDATA[ x<y&amp; ]]></a>", {"<a>", "'x<y&amp;'", "</a>", "EOF"}},
        {"<a><![CDATA[]]]]></a>", {"<a>", "']]'", "</a>", "EOF"}},
        // A slash joins the name wherever it stands.
        {"<os_name a=\"x/y\">v</os_name>", {"<os_name/>", "'v'", "</os_name>", "EOF"}},
        {"<br /><br/>", {"<br/>", "<br/>", "EOF"}},
        {"<?xml version=\"1.0\"?><r>", {"<?xml>", "<r>", "EOF"}},
        // Input that ends inside an item, or at a zero byte.
        {"<a", {"EOF"}},
        {"<a>text", {"<a>", "EOF"}},
        {"<a><!-- open", {"<a>", "EOF"}},
        {"<a><![CDATA[ open", {"<a>", "EOF"}},
        {std::string("<a>\0<b>", 7), {"<a>", "EOF"}},
        {std::string("<a>x\0y</a>", 10), {"<a>", "EOF"}},
        // Bytes above 127 are never white space.
        {"<a>\xa0x\xa0</a>", {"<a>", "'\xa0x\xa0'", "</a>", "EOF"}},
    };
    for (const Case& c : cases) {
        Doc d(c.xml);
        EXPECT_EQ(d.items(), c.items) << label(c.xml);
    }
}

// The blanks between the attributes are kept as written, while the one after the tag name is
// dropped. The same buffer is passed three times, so a text or a tag without attributes must empty
// it, or the venue's attributes would still stand there.
TEST(XmlScanner, AttributesGoToTheirBufferBounded) {
    Doc d("<venue name=\"home\"  x='1'>text<plain>");
    char attr[256];
    ASSERT_FALSE(d.xp().get_tag(attr, sizeof attr));
    EXPECT_STREQ(d.xp().tag_text, "venue");
    EXPECT_STREQ(attr, "name=\"home\"  x='1'");
    ASSERT_FALSE(d.xp().get_tag(attr, sizeof attr));
    EXPECT_STREQ(attr, "");  // text has no attributes
    ASSERT_FALSE(d.xp().get_tag(attr, sizeof attr));
    EXPECT_STREQ(attr, "");

    // An exactly sized heap buffer: any write past it is caught by ASan.
    Doc small("<venue name=\"a long attribute text\"><next>");
    char* tiny = static_cast<char*>(malloc(5));
    ASSERT_FALSE(small.xp().get_tag(tiny, 5));
    // Four characters and the terminator fill the five bytes. The rest of the attribute text is
    // dropped, but the tag is still read up to its '>', as the next item shows.
    EXPECT_STREQ(tiny, "name");
    EXPECT_STREQ(small.xp().tag_text, "venue");
    free(tiny);
    EXPECT_EQ(small.next_item(), "<next>");
}

// Two limits meet here. An item must fit the 4096 bytes of tag_text with its terminator, so 4095
// characters pass and 4096 make get_tag return true. What passes is then cut to 246 characters:
// 245 stay 245, while 247 become 246.
TEST(XmlScanner, OverlongItems) {
    struct Case {
        std::string xml;
        bool end;     // get_tag reports the end
        size_t kept;  // else: length of tag_text
    } cases[] = {
        {std::string(300, 'x') + "<a>", false, 246},
        {std::string(247, 'x') + "<a>", false, 246},
        {std::string(246, 'x') + "<a>", false, 246},
        {std::string(245, 'x') + "<a>", false, 245},
        {std::string(4095, 'x') + "<a>", false, 246},
        {std::string(4096, 'x') + "<a>", true, 0},
        {"<" + std::string(4095, 'n') + ">", false, 246},
        {"<" + std::string(4096, 'n') + ">", true, 0},
    };
    for (const Case& c : cases) {
        Doc d(c.xml);
        bool end = d.xp().get_tag();
        EXPECT_EQ(end, c.end) << c.xml.size();
        // After an overflow the content of tag_text is not looked at, so the kept value of 0 in
        // those rows is only a filler.
        if (!end) {
            EXPECT_EQ(strlen(d.xp().tag_text), c.kept) << c.xml.size();
        }
    }
}

TEST(XmlScanner, CdataTooLongForItsBufferRunsToTheEnd) {
    // 4092 characters and the terminator fill the 4095 places exactly.
    Doc fits("<![CDATA[" + std::string(4092, 'c') + "]]><a>");
    ASSERT_FALSE(fits.xp().get_tag());
    EXPECT_EQ(strlen(fits.xp().tag_text), 246u);
    EXPECT_EQ(fits.next_item(), "<a>");

    // One character more than the case above, and the section no longer fits.
    Doc overflows("<![CDATA[" + std::string(4093, 'c') + "]]><a></a>");
    EXPECT_TRUE(overflows.xp().get_tag());
    // The scanner has read past the closing "]]>" and both tags behind it, up to the end of the
    // stream. An overlong plain text differs: there the reading stops at the limit and the rest
    // comes as the next item.
    EXPECT_EQ(fgetc(overflows.file()), EOF);
}

// Only one declaration is skipped, so with two of them the second is taken for the root element
// and does not match. The at_tag column tells a wrong root element (true) from a document that
// starts with text or is empty (false).
TEST(XmlScanner, ParseStart) {
    struct Case {
        const char* xml;
        bool found;
        bool at_tag;
    } cases[] = {
        {"<vbox_job>", true, true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n<vbox_job>", true,
         true},
        {"<vbox_job a=\"1\">", true, true},
        {"<other>", false, true},
        {"<?xml?><?xml?><vbox_job>", false, true},
        {"text<vbox_job>", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        Doc d(c.xml);
        EXPECT_EQ(d.xp().parse_start("vbox_job"), c.found) << c.xml;
        EXPECT_EQ(d.xp().at_tag, c.at_tag) << c.xml;
    }
}

// One element reader run on the element that a document starts with: whether
// it took the element, the value it gave, and the item met next.
enum class Reader { kStr, kSmallStr, kSmallCutStr, kString, kInt, kDouble, kULongLong, kBool };

// One row of the reader tables. The item in next is checked whether or not the reader matched,
// because the amount of input a refusal consumes is part of what callers rely on. It is written in
// the notation of Doc::items.
struct ReaderCase {
    Reader reader;
    std::string xml;
    bool matched;
    std::string value;  // meaningful when matched
    std::string next;
};

// Turns the value into text whatever its type, so that one table type serves all readers. The
// result counts only when matched comes back true.
std::string run_reader(Doc& d, Reader reader, const char* name, bool& matched) {
    XML_PARSER& xp = d.xp();
    // The row with 600 letters in the string table depends on this size: it expects 600 - 512 = 88
    // letters to be left over.
    char buf[512];
    std::string s;
    int i = 0;
    double x = 0;
    unsigned long long u = 0;
    bool b = false;
    switch (reader) {
        case Reader::kStr: matched = xp.parse_str(name, buf, sizeof buf); return buf;
        // The length of 4 includes the terminator, so "abc" is the longest value that fits.
        case Reader::kSmallStr: matched = xp.parse_str(name, buf, 4); return buf;
        case Reader::kSmallCutStr: {
            // An exactly sized heap buffer: any write past it is caught by ASan.
            std::vector<char> small(4, 0);
            matched = xp.parse_str_cut(name, small.data(), static_cast<int>(small.size()));
            return small.data();
        }
        case Reader::kString: matched = xp.parse_string(name, s); return s;
        case Reader::kInt: matched = xp.parse_int(name, i); return std::to_string(i);
        case Reader::kDouble:
            matched = xp.parse_double(name, x);
            // With %g a value such as 1.5e3 becomes "1500", the form the rows use.
            snprintf(buf, sizeof buf, "%g", x);
            return buf;
        case Reader::kULongLong: matched = xp.parse_ulonglong(name, u); return std::to_string(u);
        case Reader::kBool: matched = xp.parse_bool(name, b); return b ? "true" : "false";
    }
    // Each enumerator returns inside the switch; this line gives the function a result on the path
    // after it.
    return "";
}

// Asks for the element "e" in each row, also where the document starts with <f>, which is how the
// rows cover a name that does not match.
void check_reader_cases(const std::vector<ReaderCase>& cases) {
    for (const ReaderCase& c : cases) {
        Doc d(c.xml);
        // The readers compare their name with tag_text, so the start tag has to be the last item
        // read before one of them is called.
        d.after_start_tag();
        bool matched = false;
        std::string value = run_reader(d, c.reader, "e", matched);
        EXPECT_EQ(matched, c.matched) << label(c.xml);
        if (matched && c.matched) {
            // Compares inside EXPECT_TRUE and prints labels, since EXPECT_EQ would write out both
            // values in full, up to 100000 characters each.
            EXPECT_TRUE(value == c.value)
                << label(value) << " instead of " << label(c.value) << " from " << label(c.xml);
        }
        // Comparing labels checks long items by their first 80 characters and their length. The 88
        // leftover letters with their quotes count as 90 characters.
        EXPECT_EQ(label(d.next_item()), label(c.next)) << label(c.xml);
    }
}

// The next column shows where a refusal leaves the input. After "12abc" or an out-of-range number
// the text is gone and </e> follows; after a wrong end tag or a child's start tag that tag is gone
// too. An empty pair <e></e> reads as zero, while <e/> is refused. 18446744073709551616 is 2 to
// the power 64, one more than the type holds.
TEST(XmlReaders, Numbers) {
    check_reader_cases({
        {Reader::kInt, "<e>0x200</e><n>", true, "512", "<n>"},
        {Reader::kInt, "<e>010</e>", true, "8", "EOF"},
        {Reader::kInt, "<e> -42 </e>", true, "-42", "EOF"},
        {Reader::kInt, "<e><!-- c -->7<!-- d --></e>", true, "7", "EOF"},
        {Reader::kInt, "<e>12abc</e><n>", false, "", "</e>"},
        {Reader::kInt, "<e>99999999999</e>", false, "", "</e>"},
        {Reader::kInt, "<e></e><n>", true, "0", "<n>"},
        {Reader::kInt, "<e/><n>", false, "", "<n>"},
        {Reader::kInt, "<e>1</f><n>", false, "", "<n>"},
        {Reader::kInt, "<e><x>1</x></e>", false, "", "'1'"},
        {Reader::kInt, "<e>1", false, "", "EOF"},
        {Reader::kInt, "<e><![CDATA[5]]></e>", true, "5", "EOF"},
        {Reader::kDouble, "<e>1.5e3</e>", true, "1500", "EOF"},
        {Reader::kDouble, "<e></e>", true, "0", "EOF"},
        {Reader::kDouble, "<e/><n>", false, "", "<n>"},
        {Reader::kDouble, "<e>1e999</e>", false, "", "</e>"},
        {Reader::kDouble, "<e>1.5x</e>", false, "", "</e>"},
        {Reader::kULongLong, "<e>0xffffffffffffffff</e>", true, "18446744073709551615", "EOF"},
        {Reader::kULongLong, "<e>18446744073709551616</e>", false, "", "</e>"},
        {Reader::kULongLong, "<e>017</e>", true, "15", "EOF"},
        {Reader::kULongLong, "<e></e>", true, "0", "EOF"},
    });
}

// The two empty forms differ for a flag: <e/> means true, but <e></e> converts like an empty
// number and gives false. Any other number than zero is true, so 0x10 and -3 both are.
TEST(XmlReaders, Flags) {
    check_reader_cases({
        {Reader::kBool, "<e/><n>", true, "true", "<n>"},
        {Reader::kBool, "<e /><n>", true, "true", "<n>"},
        {Reader::kBool, "<e>0</e><n>", true, "false", "<n>"},
        {Reader::kBool, "<e>1</e>", true, "true", "EOF"},
        {Reader::kBool, "<e>0x10</e>", true, "true", "EOF"},
        {Reader::kBool, "<e>-3</e>", true, "true", "EOF"},
        {Reader::kBool, "<e></e><n>", true, "false", "<n>"},
        {Reader::kBool, "<e>yes</e>", false, "", "</e>"},
        {Reader::kBool, "<e><x/></e>", false, "", "</e>"},
    });
}

TEST(XmlReaders, Strings) {
    const std::string big(100000, 'v');
    // As many characters as the buffer has bytes, which is one more than a value may have once the
    // terminator is counted. All of them are consumed before the refusal, so </e> is the next
    // item.
    const std::string too_big(XML_PARSE_STRING_BUFFER, 'v');
    std::vector<ReaderCase> cases;
    // Both string readers must give the same results on these rows. Entities are decoded in plain
    // text but stay as written in CDATA.
    for (Reader r : {Reader::kStr, Reader::kString}) {
        std::vector<ReaderCase> both = {
            {r, "<e>  x86  </e><n>", true, "x86", "<n>"},
            {r, "<e>a&lt;b &amp; c</e>", true, "a<b & c", "EOF"},
            {r, "<e><![CDATA[a&lt;b]]></e>", true, "a&lt;b", "EOF"},
            {r, "<e><![CDATA[ <x> ]]></e>", true, "<x>", "EOF"},
            {r, "<e/><n>", true, "", "<n>"},
            {r, "<e></e><n>", true, "", "<n>"},
            {r, "<e a=\"x/y\">v</e>", true, "", "'v'"},
            {r, "<e><!--c-->v<!--d--></e>", true, "v", "EOF"},
            // The second piece is read as the end tag that is not there.
            {r, "<e>v<!--c-->w</e>", false, "", "</e>"},
            {r, "<e><x>v</x></e>", false, "", "'v'"},
            {r, "<e>v</f><n>", false, "", "<n>"},
            {r, "<e>v", false, "", "EOF"},
            {r, "<f>v</f>", false, "", "'v'"},
        };
        cases.insert(cases.end(), both.begin(), both.end());
    }
    // Given to parse_string alone of the two, as the array that run_reader hands to parse_str is
    // far too small for this value.
    cases.push_back({Reader::kString, "<e>" + big + "</e>", true, big, "EOF"});
    cases.push_back({Reader::kString, "<e>" + too_big + "</e>", false, "", "</e>"});
    // A value longer than the caller's buffer is refused; what did not fit
    // is met by the next get_tag.
    cases.push_back({Reader::kSmallStr, "<e>abc</e>", true, "abc", "EOF"});
    // Four characters have been taken from the stream when the buffer of 4 proves too small, so
    // "abcd" is lost and "ef" remains.
    cases.push_back({Reader::kSmallStr, "<e>abcdef</e>", false, "", "'ef'"});
    cases.push_back({Reader::kStr, "<e>" + std::string(600, 'v') + "</e>", false, "",
                     "'" + std::string(600 - 512, 'v') + "'"});
    // The cutting reader takes the whole element and keeps what fits, after
    // unescaping; it refuses what parse_string refuses.
    const std::vector<ReaderCase> cut = {
        {Reader::kSmallCutStr, "<e>abcdef</e><n>", true, "abc", "<n>"},
        {Reader::kSmallCutStr, "<e>" + big + "</e><n>", true, "vvv", "<n>"},
        {Reader::kSmallCutStr, "<e>abc</e><n>", true, "abc", "<n>"},
        {Reader::kSmallCutStr, "<e> &lt;&amp;&gt; </e>", true, "<&>", "EOF"},
        {Reader::kSmallCutStr, "<e><![CDATA[a&lt;b]]></e>", true, "a&l", "EOF"},
        {Reader::kSmallCutStr, "<e/><n>", true, "", "<n>"},
        {Reader::kSmallCutStr, "<e></e><n>", true, "", "<n>"},
        {Reader::kSmallCutStr, "<e>v<!--c-->w</e>", false, "", "</e>"},
        {Reader::kSmallCutStr, "<e><x>v</x></e>", false, "", "'v'"},
        {Reader::kSmallCutStr, "<e>v</f><n>", false, "", "<n>"},
        {Reader::kSmallCutStr, "<e>v", false, "", "EOF"},
        {Reader::kSmallCutStr, "<f>v</f>", false, "", "'v'"},
        {Reader::kSmallCutStr, "<e>" + too_big + "</e>", false, "", "</e>"},
    };
    // These rows fix the order of decoding and cutting: "&lt;&amp;&gt;" is longer than the buffer
    // as written, but decodes to three characters and so survives whole.
    cases.insert(cases.end(), cut.begin(), cut.end());
    check_reader_cases(cases);
}

// The calls share one parser on purpose. If one of the refused readers took a single item, the
// final parse_int would no longer find the value 5.
TEST(XmlReaders, MismatchedNameConsumesNothing) {
    Doc d("<e>5</e>");
    d.after_start_tag();
    char buf[16];
    std::string s;
    int i;
    double x;
    unsigned long long u;
    bool b;
    EXPECT_FALSE(d.xp().parse_str("f", buf, sizeof buf));
    EXPECT_FALSE(d.xp().parse_str_cut("f", buf, sizeof buf));
    EXPECT_FALSE(d.xp().parse_string("f", s));
    EXPECT_FALSE(d.xp().parse_int("f", i));
    EXPECT_FALSE(d.xp().parse_double("f", x));
    EXPECT_FALSE(d.xp().parse_ulonglong("f", u));
    EXPECT_FALSE(d.xp().parse_bool("f", b));
    EXPECT_FALSE(d.xp().parse_bool("e/", b));  // a prefix is no match either
    ASSERT_TRUE(d.xp().parse_int("e", i));
    EXPECT_EQ(i, 5);
}

// The name matches and "v" is read, but "w" stands where the end tag should be. The caller's
// string may therefore be written only after the end tag has been seen.
TEST(XmlReaders, FailedValueLeavesStringUnchanged) {
    Doc d("<e>v<!--c-->w</e>");
    d.after_start_tag();
    std::string s = "before";
    EXPECT_FALSE(d.xp().parse_string("e", s));
    EXPECT_EQ(s, "before");

    Doc cut("<e>v<!--c-->w</e>");
    cut.after_start_tag();
    char buf[16] = "before";
    EXPECT_FALSE(cut.xp().parse_str_cut("e", buf, sizeof buf));
    EXPECT_STREQ(buf, "before");

    // No room at all is refused before anything is read.
    Doc none("<e>v</e>");
    none.after_start_tag();
    EXPECT_FALSE(none.xp().parse_str_cut("e", buf, 0));
    EXPECT_STREQ(buf, "before");
    // The value is still unread, which shows that the refusal came before the scan.
    EXPECT_EQ(none.next_item(), "'v'");
}

// The element must end at its own end tag, not at an inner <u> pair nor at a "</u>" inside a
// comment or CDATA. In the last row </u> arrives while <a> is open and does not close the skipped
// element, so the skipping runs to the end of input.
TEST(XmlSkip, SkipsTheWholeElement) {
    std::string nested;
    // With 100000 open elements, a skipper that called itself once per level could exhaust the
    // stack.
    for (int i = 0; i < 100000; ++i) nested += "<d>";
    for (int i = 0; i < 100000; ++i) nested += "</d>";
    struct Case {
        std::string xml;  // starts with the element to skip
        std::string next;
    } cases[] = {
        {"<u><a><b>x</b><u>y</u></a><c/></u><next>", "<next>"},
        {"<u><!-- </u> --></u><next>", "<next>"},
        {"<u><![CDATA[" + std::string(1000, 'x') + "</u>]]></u><next>", "<next>"},
        {"<u></v></u><next>", "<next>"},
        {"<u><x y=\"1\" z='2'></x></u><next>", "<next>"},
        {"<u><" + std::string(300, 'x') + "></u><next>", "<next>"},
        {"<u>" + nested + "</u><next>", "<next>"},
        {"<u><a>", "EOF"},
        {"<u/><next>", "<next>"},  // an empty element has nothing to skip
        // End tags that close nothing open are passed over.
        {"<u><a></u><next></a></u><after>", "EOF"},
    };
    for (const Case& c : cases) {
        Doc d(c.xml);
        d.after_start_tag();
        // The name passed in is the parser's own tag_text, so the argument shares its memory with
        // the buffer that get_tag fills.
        d.xp().skip_unexpected(d.xp().tag_text, false, "test");
        EXPECT_EQ(d.next_item(), c.next) << label(c.xml);
    }
}

TEST(XmlSkip, VerboseNamesTheTagAndTheCaller) {
    Doc d("<u>x</u><next>");
    d.after_start_tag();
    StderrCapture capture;
    d.xp().skip_unexpected("u", true, "parse_init_data_file");
    std::string err = capture.text();
    // Searches instead of comparing the whole output, because the message has something in front
    // of the colon that this test leaves open.
    EXPECT_NE(err.find(": Unrecognized XML tag '<u>' in parse_init_data_file; skipping\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(d.next_item(), "<next>");
}

// Covers both overloads with the same rows. With a length of 4, "   abcdef" is first cut to three
// blanks, and stripping then leaves nothing.
TEST(XmlLine, ParseStr) {
    struct Case {
        const char* line;
        const char* tag;
        int len;
        bool found;
        const char* value;
    } cases[] = {
        {"<soft_link>../../projects/p/job_1.xml</soft_link>\n", "<soft_link>", 256, true,
         "../../projects/p/job_1.xml"},
        {"  <t>  a&amp;b  </t>", "<t>", 256, true, "a&b"},
        {"<t></t>", "<t>", 256, true, ""},
        {"<t>abcdef</t>", "<t>", 4, true, "abc"},
        {"<t>   abcdef</t>", "<t>", 4, true, ""},  // cut first, then stripped
        {"<u>x</u><t>y</t>", "<t>", 256, true, "y"},
        {"<t>x</t><t>y</t>", "<t>", 256, true, "x"},
        {"<u>x</u>", "<t>", 256, false, "unchanged"},
        {"<t>no end", "<t>", 256, false, "unchanged"},
    };
    for (const Case& c : cases) {
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(c.len)));
        // Cut to "unc" in the 4-byte buffers, which does no harm: the rows that expect "unchanged"
        // have a length of 256.
        snprintf(buf, static_cast<size_t>(c.len), "%s", "unchanged");
        EXPECT_EQ(parse_str(c.line, c.tag, buf, c.len), c.found) << c.line;
        EXPECT_STREQ(buf, c.value) << c.line;
        free(buf);
        std::string s = "unchanged";
        EXPECT_EQ(parse_str(c.line, c.tag, s), c.found) << c.line;
        // The std::string overload has no length limit and would give "abcdef" in the rows with a
        // length of 4, so its value is compared only where the array had ample room.
        if (c.len == 256) {
            EXPECT_EQ(s, c.value) << c.line;
        }
    }
}

// 4294967296 and -0x100000000 have 32 zero bits at their low end, so a conversion narrowed to 32
// bits would turn them into false. A number beyond the widest range is refused.
TEST(XmlLine, ParseBool) {
    struct Case {
        const char* line;
        bool found;
        bool value;
    } cases[] = {
        {"<b/>", true, true},
        {"  <b />\n", true, true},
        {"<b>0</b>", true, false},
        {"<b>5</b>", true, true},
        {"<b>0x10</b>", true, true},
        {"<b>4294967296</b>", true, true},  // beyond 32 bits, whatever long's width
        {"<b>-0x100000000</b>", true, true},
        {"<b> 1</b>", true, true},
        {"<b>99999999999999999999999</b>", false, false},
        {"<c>b</c>", false, false},
        {"<bb/>", false, false},
        {"nothing", false, false},
    };
    for (const Case& c : cases) {
        // Starts from the opposite of the expected value, so a function that returns true without
        // setting x fails the row.
        bool x = !c.value;
        EXPECT_EQ(parse_bool(c.line, "b", x), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(x, c.value) << c.line;
        }
    }
}

TEST(XmlLine, ParseAttr) {
    struct Case {
        const char* line;
        int len;
        const char* value;
    } cases[] = {
        {"<venue name=\"home\">", 256, "home"},
        {"<venue id=\"1\" name=\"work\">", 256, "work"},
        {"<venue name=\"\">", 256, ""},
        {"<venue name=\"a long name\">", 5, "a lo"},
        {"<venue name=\"open>", 256, ""},
        {"<venue name=home>", 256, ""},
        {"<venue>", 256, ""},
    };
    for (const Case& c : cases) {
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(c.len)));
        // Unlike parse_str, parse_attr must clear the buffer when it finds nothing, and the old
        // text makes that visible. It takes four bytes, so a new row needs a length of at least 4.
        strcpy(buf, "old");
        parse_attr(c.line, "name", buf, c.len);
        EXPECT_STREQ(buf, c.value) << c.line;
        free(buf);
    }
}

// Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again. Character numbers
// wrap at 256, so 321 gives 321 - 256 = 65, the letter A, and 23 nines give 255. A semicolon is
// swallowed only directly after the digits.
TEST(XmlEscape, Unescape) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&#65;x", "Ax"},
        {"x&#65", "xA"},
        {"&#x41;y", ""},  // no digits: the zero character ends the text
        {"a&#0;b", "a"},
        {"&#321;", "A"},  // low 8 bits
        {"&#233;", "\xe9"},
        {"&#99999999999999999999999;x", "\xffx"},  // any length of digits, modulo 256
        {"&#65 and more; text", "A and more; text"},
        {"a & b &amp c &unknown;", "a & b &amp c &unknown;"},
        {"&amp;lt;", "&lt;"},
        {"&", "&"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        // The function works in place on a zero-terminated array, so it needs a writable copy with
        // its own terminator.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        xml_unescape(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        // This comparison includes the length, so the std::string overload must also shorten the
        // string at a zero character: "a&#0;b" has to end up with a size of 1.
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Bytes of 128 and above must be taken as unsigned: \xe9 becomes 233 even where char is signed.
// '>' and the quotes pass unchanged, and so does 0x7f, while the control characters 0x01 and 0x1f
// disappear.
TEST(XmlEscape, Escape) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a<b&c", "a&lt;b&amp;c"},
        {"\xe9", "&#233;"},
        {"\x80\xff", "&#128;&#255;"},
        {"\t\n\r", "&#9;&#10;&#13;"},
        {"\x01x\x1f\x7f", "x\x7f"},
        {"> \" '", "> \" '"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[256];
        xml_escape(c.in.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
}

TEST(XmlEscape, EscapeStopsBeforeTheEndOfItsBuffer) {
    std::string in;
    // Starts at 1, since a zero byte would end the input.
    for (int i = 1; i < 256; ++i) in += static_cast<char>(i);
    in += in;
    for (int size = 0; size <= 64; ++size) {
        // An exactly sized heap buffer: any write past it is caught by ASan.
        char* out = static_cast<char*>(malloc(static_cast<size_t>(size ? size : 1)));
        // The marker shows whether a size of 0 leaves the buffer alone; for that case one byte is
        // allocated so that there is something to look at.
        out[0] = 'X';
        xml_escape(in.c_str(), out, size);
        if (size == 0) {
            EXPECT_EQ(out[0], 'X') << "nothing is written into no room";
        } else {
            // The longest escape, such as "&#255;", has six characters. Writing may go on while
            // the output has at most size - 8 characters, so it ends at size - 2 at the latest:
            // for 64, 56 + 6 = 62.
            EXPECT_LE(static_cast<int>(strlen(out)), size < 8 ? 0 : size - 2) << size;
            // What was written is the start of the full escape.
            char full[4096];
            // The whole input escapes to fewer than 2000 characters, so this buffer holds the
            // uncut result to compare with.
            xml_escape(in.c_str(), full, sizeof full);
            EXPECT_EQ(strncmp(out, full, strlen(out)), 0) << size;
        }
        free(out);
    }
    char out[10];
    xml_escape("aaaaaaaaaa", out, sizeof out);
    // With a size of 10 the output stops once it is longer than 10 - 8 = 2 characters, which the
    // third letter brings about.
    EXPECT_STREQ(out, "aaa");
}

// Text before the end tag on its line is kept and gets a line end, but mere blanks there are
// dropped, as is what follows the end tag. The rows with 1000 and 3000 letters check that long
// lines are copied whole.
TEST(XmlHeapStrings, DupElement) {
    const std::string long_line = std::string(1000, 'x') + "</project_preferences>\n";
    struct Case {
        std::string file;
        int result;
        std::string copy;
        std::string next_line;
    } cases[] = {
        {"\n<a>1</a>\n  <b/>\n</project_preferences>\nafter\n", 0,
         "<project_preferences>\n\n<a>1</a>\n  <b/>\n</project_preferences>\n", "after\n"},
        {"<a>1</a>\n  </project_preferences> trailing\nafter\n", 0,
         "<project_preferences>\n<a>1</a>\n</project_preferences>\n", "after\n"},
        {long_line + "after\n", 0,
         "<project_preferences>\n" + std::string(1000, 'x') + "\n</project_preferences>\n",
         "after\n"},
        // An element on one line: the caller stood after its start tag.
        {"<a>1</a></project_preferences>\nafter\n", 0,
         "<project_preferences>\n<a>1</a>\n</project_preferences>\n", "after\n"},
        {std::string(3000, 'y') + "\n</project_preferences>\n", 0,
         "<project_preferences>\n" + std::string(3000, 'y') + "\n</project_preferences>\n", ""},
        {"<a>1</a>\nno end\n", ERR_XML_PARSE, "", ""},
    };
    for (const Case& c : cases) {
        Doc d(c.file);
        // Has to start as null: the failing row expects it untouched, and free() accepts null.
        char* out = nullptr;
        EXPECT_EQ(dup_element(d.file(), "project_preferences", &out), c.result) << c.file;
        if (c.result == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out), c.copy) << c.file;
            char line[64] = "";
            // At the end of the file fgets may leave nothing usable, so the line is emptied to
            // match an expected "". Otherwise this read shows that the copy stopped right after
            // the end tag's line.
            if (!fgets(line, sizeof line, d.file())) line[0] = 0;
            EXPECT_EQ(std::string(line), c.next_line);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        free(out);
    }
}

// A null string counts as empty, and appending "" changes nothing. The pointer is passed by
// reference because the block may move as it grows, and the caller frees the last one.
TEST(XmlHeapStrings, Strcatdup) {
    char* p = nullptr;
    ASSERT_EQ(strcatdup(p, "abc"), 0);
    ASSERT_EQ(strcatdup(p, ""), 0);
    ASSERT_EQ(strcatdup(p, "def"), 0);
    EXPECT_STREQ(p, "abcdef");
    free(p);
}

TEST(MioFile, ReadsAndWritesThroughItsFile) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    MIOFILE w;
    w.init_file(out);
    EXPECT_EQ(w.printf("<%s>%d</%s>\n", "n", 42, "n"), 10);
    // The text and size of a memory stream can be relied on only after a flush or close, so the
    // stream is closed before they are read.
    fclose(out);
    EXPECT_STREQ(text, "<n>42</n>\n");

    FILE* in = fmemopen(text, size, "r");
    MIOFILE r;
    r.init_file(in);
    EXPECT_EQ(r._getc(), '<');
    EXPECT_EQ(r._ungetc('<'), '<');
    char line[8];
    // Seven characters and the terminator fill the line. The first is '<' again because it was put
    // back.
    EXPECT_STREQ(r.fgets(line, sizeof line), "<n>42</");
    fclose(in);
    // The input stream reads directly from this block, so it is freed only after that stream is
    // closed.
    free(text);

    // Without init_file there is no file behind the object: reads report the end, printf returns
    // -1, and a parser on top of it stops at its first get_tag.
    MIOFILE none;
    EXPECT_EQ(none._getc(), EOF);
    EXPECT_EQ(none.printf("x"), -1);
    EXPECT_EQ(none.fgets(line, sizeof line), nullptr);
    XML_PARSER xp(&none);
    EXPECT_TRUE(xp.get_tag());
}

}  // namespace

namespace {

// Where each item begins, as "line:column", and what get_tag read there.
TEST(XmlPositions, EachItemKnowsWhereItBegins) {
    Doc d("<?xml version=\"1.0\"?>\n<a>\n  <b>text\n  and more</b>\n\t<!-- c -->\n<c/></a>");
    XML_PARSER& xp = d.xp();
    std::vector<std::string> seen;
    while (!xp.get_tag()) {
        seen.push_back(std::to_string(xp.item_line) + ":" + std::to_string(xp.item_column) + " " +
                       xp.tag_text);
    }
    // At the end the position is one past the last character: </a> covers columns 5 to 8, so the
    // end is at 9.
    seen.push_back(std::to_string(xp.item_line) + ":" + std::to_string(xp.item_column) + " EOF");
    EXPECT_EQ(seen, (Items{"1:1 ?xml", "2:1 a", "3:3 b", "3:6 text\n  and more", "4:11 /b",
                           "6:1 c/", "6:5 /a", "6:9 EOF"}));
}

// A reader that meets an end tag of another element, or the end of input,
// says where and which tag; a value that merely does not convert, or a
// child element, is no fault of the document.
TEST(XmlPositions, ReadersNameTheTagThatBreaksTheDocument) {
    struct Case {
        Reader reader;
        std::string xml;
        std::string fault;
    };
    // In "<e>256</f>" the start tag takes columns 1 to 3 and the number 4 to 6, so the wrong end
    // tag is at 7. When the input ends inside a value, the position is where that value began: 4
    // for "<e>2.5", not 7.
    const std::vector<Case> cases = {
        {Reader::kString, "<e>256</f>", "line 1, column 7: the end tag </f> does not close <e>"},
        {Reader::kInt, "<e>256</f>", "line 1, column 7: the end tag </f> does not close <e>"},
        {Reader::kBool, "<e>1</f>", "line 1, column 5: the end tag </f> does not close <e>"},
        {Reader::kStr, "<e>\n</x>", "line 2, column 1: the end tag </x> does not close <e>"},
        {Reader::kString, "<e>\n  </x>", "line 2, column 3: the end tag </x> does not close <e>"},
        {Reader::kDouble, "<e>2.5", "line 1, column 4: the input ends inside <e>"},
        {Reader::kString, "<e>", "line 1, column 4: the input ends inside <e>"},
        {Reader::kInt, "<e>lots</e>", ""},
        {Reader::kString, "<e><child/></e>", ""},
        {Reader::kString, "<e>fine</e>", ""},
    };
    for (const Case& c : cases) {
        Doc d(c.xml);
        d.after_start_tag();
        bool matched = false;
        run_reader(d, c.reader, "e", matched);
        // Read before any further get_tag, which would clear the message.
        EXPECT_EQ(d.xp().fault, c.fault) << label(c.xml);
    }
}

}  // namespace
