// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The sets of the Windows code pages: the names iconv gives a set (with the aliases the C
// library's iconv accepts for it, without regard to case) lead to the code page of that set,
// and each byte goes alone through MultiByteToWideChar.
//
// A byte counts as undefined (kNoChar) where the code page refuses it (MB_ERR_INVALID_CHARS),
// gives U+FFFD, gives a character that does not convert back to that byte alone (a best fit,
// such as US-ASCII's high bytes folded onto the low ones), or gives what the code page's tables
// put in the holes of a set: a private-use character, or in a set that has printable characters
// among its bytes 0x80..0x9F (the Windows sets, CP437, KOI8-R), the C1 control of the byte's own
// number.
// That last rule leaves the ISO 8859 sets' C1 controls as they are, and gives the holes of
// WINDOWS-1252 and its kin the same kNoChar as iconv.
#include "SystemCharset.h"

#include <algorithm>
#include <string_view>

#include <windows.h>

namespace charset {
namespace {

struct CodePageNames {
    UINT codePage;
    std::initializer_list<std::string_view> names;
};

// Sets Windows has no code page for (ISO-8859-10, -11, -14, -16 on most systems) keep their
// number: GetCPInfo then says whether this system has it.
const CodePageNames kCodePages[] = {
    {20127, {"US-ASCII", "ASCII", "ANSI_X3.4-1968", "ANSI_X3.4-1986", "ISO646-US", "ISO_646.IRV:1991", "US",
             "IBM367", "CP367", "CSASCII"}},
    {28591, {"ISO-8859-1", "ISO_8859-1", "ISO8859-1", "ISO88591", "ISO_8859-1:1987", "ISO-IR-100", "LATIN1", "L1",
             "IBM819", "CP819", "CSISOLATIN1", "8859_1"}},
    {28592, {"ISO-8859-2", "ISO_8859-2", "ISO8859-2", "ISO88592", "ISO_8859-2:1987", "ISO-IR-101", "LATIN2", "L2",
             "IBM912", "CP912", "CSISOLATIN2", "8859_2"}},
    {28593, {"ISO-8859-3", "ISO_8859-3", "ISO8859-3", "ISO88593", "ISO_8859-3:1988", "ISO-IR-109", "LATIN3", "L3",
             "CSISOLATIN3", "8859_3"}},
    {28594, {"ISO-8859-4", "ISO_8859-4", "ISO8859-4", "ISO88594", "ISO_8859-4:1988", "ISO-IR-110", "LATIN4", "L4",
             "CSISOLATIN4", "8859_4"}},
    {28595, {"ISO-8859-5", "ISO_8859-5", "ISO8859-5", "ISO88595", "ISO_8859-5:1988", "ISO-IR-144", "CYRILLIC",
             "IBM915", "CP915", "CSISOLATINCYRILLIC", "8859_5"}},
    {28596, {"ISO-8859-6", "ISO_8859-6", "ISO8859-6", "ISO88596", "ISO_8859-6:1987", "ISO-IR-127", "ECMA-114",
             "ASMO-708", "ARABIC", "IBM1089", "CP1089", "CSISOLATINARABIC", "8859_6"}},
    {28597, {"ISO-8859-7", "ISO_8859-7", "ISO8859-7", "ISO88597", "ISO_8859-7:1987", "ISO_8859-7:2003",
             "ISO-IR-126", "ELOT_928", "ECMA-118", "GREEK", "GREEK8", "IBM813", "CP813", "CSISOLATINGREEK", "8859_7"}},
    {28598, {"ISO-8859-8", "ISO_8859-8", "ISO8859-8", "ISO88598", "ISO_8859-8:1988", "ISO-IR-138", "HEBREW",
             "IBM916", "CP916", "CSISOLATINHEBREW", "8859_8"}},
    {28599, {"ISO-8859-9", "ISO_8859-9", "ISO8859-9", "ISO88599", "ISO_8859-9:1989", "ISO-IR-148", "LATIN5", "L5",
             "IBM920", "CP920", "TS-5881", "ECMA-128", "CSISOLATIN5", "8859_9"}},
    {28600, {"ISO-8859-10", "ISO_8859-10", "ISO8859-10", "ISO885910", "ISO_8859-10:1992", "ISO-IR-157", "LATIN6",
             "L6", "CSISOLATIN6"}},
    {28601, {"ISO-8859-11", "ISO8859-11", "ISO885911"}},
    {28603, {"ISO-8859-13", "ISO8859-13", "ISO885913", "ISO-IR-179", "LATIN7", "L7", "BALTIC"}},
    {28604, {"ISO-8859-14", "ISO_8859-14", "ISO8859-14", "ISO885914", "ISO_8859-14:1998", "ISO-IR-199", "LATIN8",
             "L8", "ISO-CELTIC"}},
    {28605, {"ISO-8859-15", "ISO_8859-15", "ISO8859-15", "ISO885915", "ISO_8859-15:1998", "ISO-IR-203", "LATIN-9",
             "LATIN9"}},
    {28606, {"ISO-8859-16", "ISO_8859-16", "ISO8859-16", "ISO885916", "ISO_8859-16:2001", "ISO-IR-226", "LATIN10",
             "L10"}},
    {437, {"IBM437", "CP437", "437", "CSPC8CODEPAGE437"}},
    {737, {"CP737"}},
    {775, {"CP775", "IBM775", "CSPC775BALTIC"}},
    {850, {"IBM850", "CP850", "850", "CSPC850MULTILINGUAL"}},
    {852, {"IBM852", "CP852", "852", "CSPCP852"}},
    {855, {"IBM855", "CP855", "855", "CSIBM855"}},
    {857, {"IBM857", "CP857", "857", "CSIBM857"}},
    {860, {"IBM860", "CP860", "860", "CSIBM860"}},
    {861, {"IBM861", "CP861", "861", "CPIBM861"}},
    {862, {"IBM862", "CP862", "862", "CSPC862LATINHEBREW"}},
    {863, {"IBM863", "CP863", "863", "CSIBM863"}},
    {864, {"IBM864", "CP864", "864", "CSIBM864"}},
    {865, {"IBM865", "CP865", "865", "CSIBM865"}},
    {866, {"IBM866", "CP866", "866", "CSIBM866"}},
    {869, {"IBM869", "CP869", "869", "CP-GR", "CSIBM869"}},
    {874, {"IBM874", "CP874", "874", "WINDOWS-874"}},
    {1250, {"CP1250", "WINDOWS-1250", "MS-EE"}},
    {1251, {"CP1251", "WINDOWS-1251", "MS-CYRL"}},
    {1252, {"CP1252", "WINDOWS-1252", "MS-ANSI"}},
    {1253, {"CP1253", "WINDOWS-1253", "MS-GREEK"}},
    {1254, {"CP1254", "WINDOWS-1254", "MS-TURK"}},
    {1255, {"CP1255", "WINDOWS-1255", "MS-HEBR"}},
    {1256, {"CP1256", "WINDOWS-1256", "MS-ARAB"}},
    {1257, {"CP1257", "WINDOWS-1257", "WINBALTRIM"}},
    {1258, {"CP1258", "WINDOWS-1258"}},
    {20866, {"KOI8-R", "KOI8R", "CSKOI8R"}},
    {21866, {"KOI8-U", "KOI8U"}},
    {10000, {"MACINTOSH", "MAC", "CSMACINTOSH"}},
    {10007, {"CP10007", "MS-MAC-CYRILLIC"}},
    {10017, {"MAC-UK", "MACUK", "MACUKRAINIAN", "MAC-CYRILLIC", "MACCYRILLIC"}},
    {10029, {"MAC-CENTRALEUROPE", "CP1282"}},
    {10079, {"MAC-IS", "MACIS"}},
    // EBCDIC: known, and refused for not keeping ASCII, as with iconv.
    {37, {"IBM037", "CP037", "EBCDIC-CP-US", "EBCDIC-CP-CA", "EBCDIC-CP-WT", "EBCDIC-CP-NL", "CSIBM037"}},
    {500, {"IBM500", "CP500", "500", "EBCDIC-CP-BE", "EBCDIC-CP-CH", "CSIBM500"}},
    {875, {"IBM875", "CP875", "EBCDIC-GREEK"}},
    {1026, {"IBM1026", "CP1026", "1026", "CSIBM1026"}},
    // Several bytes a character: known, and refused as such.
    {65001, {"UTF-8", "UTF8"}},
    {65000, {"UTF-7", "UTF7"}},
    {932, {"SHIFT_JIS", "SHIFT-JIS", "SJIS", "MS_KANJI", "CSSHIFTJIS", "CP932", "WINDOWS-31J", "MS932"}},
    {936, {"CP936", "GBK", "MS936", "WINDOWS-936"}},
    {949, {"CP949", "UHC"}},
    {950, {"BIG5", "BIG-5", "BIG-FIVE", "BIGFIVE", "CN-BIG5", "CP950"}},
    {1200, {"UTF-16LE", "UNICODELITTLE", "UCS-2LE"}},
    {1201, {"UTF-16BE", "UNICODEBIG", "UCS-2BE"}},
    {1200, {"UTF-16", "UCS-2", "CSUNICODE"}},
    {12000, {"UTF-32LE", "UCS-4LE", "UTF-32", "UCS-4", "CSUCS4", "WCHAR_T"}},
    {12001, {"UTF-32BE", "UCS-4BE"}},
};

// The code pages of UTF-16 and UTF-32, which MultiByteToWideChar does not take.
bool isWideUnicode(UINT codePage)
{
    return codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001;
}

bool sameLetters(std::string_view a, std::string_view b)
{
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return up(x) == up(y); });
}

UINT codePageOf(std::string_view name)
{
    for (const CodePageNames& entry : kCodePages)
        for (std::string_view known : entry.names)
            if (sameLetters(name, known))
                return entry.codePage;
    return 0;
}

// The character of one byte, or kNoChar.
char32_t decodeOne(UINT codePage, unsigned char byte)
{
    const char in = static_cast<char>(byte);
    wchar_t out[2] = {};
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &in, 1, out, 2) != 1)
        return kNoChar;
    const char32_t c = out[0];
    if (c == 0xFFFD || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF))
        return kNoChar;
    char back[4] = {};
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, out, 1, back, sizeof back, nullptr, &usedDefault);
    if (n != 1 || usedDefault || static_cast<unsigned char>(back[0]) != byte)
        return kNoChar;
    return c;
}

} // namespace

SystemSet systemSet(const std::string& name)
{
    SystemSet set;
    const UINT codePage = codePageOf(name);
    if (codePage == 0)
        return set;
    if (isWideUnicode(codePage)) {
        set.answer = SystemAnswer::NotSingleBytes;
        return set;
    }
    CPINFO info{};
    if (!IsValidCodePage(codePage) || !GetCPInfo(codePage, &info))
        return set;
    if (info.MaxCharSize != 1) {
        set.answer = SystemAnswer::NotSingleBytes;
        return set;
    }
    for (int b = 0; b < 0x100; ++b)
        set.chars[static_cast<std::size_t>(b)] = decodeOne(codePage, static_cast<unsigned char>(b));
    // The holes of a set with printable characters at 0x80..0x9F come back as their own C1 controls.
    int printable = 0;
    for (std::size_t b = 0x80; b < 0xA0; ++b)
        printable += set.chars[b] != kNoChar && !(set.chars[b] >= 0x80 && set.chars[b] <= 0x9F);
    if (printable > 0)
        for (std::size_t b = 0x80; b < 0xA0; ++b)
            if (set.chars[b] == b)
                set.chars[b] = kNoChar;
    set.answer = SystemAnswer::Known;
    return set;
}

} // namespace charset
