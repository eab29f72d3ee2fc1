#!/usr/bin/env python3
"""Generates the text class accessors and the text tables from the language files.

Usage: generate_texts.py OUT_DIR en.json de.json el.json ...

The first file must be the English one: it defines every key, the parameters of
parameterised texts ("@key": {"params": [{"name", "type"}], "translated": false})
and the fallback text of every key. The other files map the same keys to their
translations. Everything is checked here so that a broken table fails the build
instead of showing a wrong text at run time.

Writes into OUT_DIR/l10n/: s_accessors.inc (declarations inside class S),
s_accessors.cc (definitions) and catalog_data.cc (the tables).
"""
import json
import os
import re
import sys

PARAM_TYPES = {"string": "const std::string&", "int": "std::int64_t", "bool": "bool"}
# A key spelt like a C++ keyword ("register") gets an accessor with a
# trailing underscore ("register_()"); the key itself stays as it is.
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
    "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"}


def accessor_name(key):
    return key + "_" if key in CPP_KEYWORDS else key
ARG_EXPR = {"string": "l10n::MessageArg(std::string({0}))", "int": "l10n::MessageArg({0})",
            "bool": "l10n::MessageArg({0})"}
KEY_RE = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
MAX_PARAMS = 4  # the size of KeyInfo::paramNames in catalog.h
PLURAL_FORMS = {"zero", "one", "two", "few", "many", "other"}


class PatternError(Exception):
    pass


def check_pattern(pattern, params):
    """Walks the pattern with the grammar of message_format.cc; returns the names used."""
    used = []
    pos = 0

    def skip_ws():
        nonlocal pos
        while pos < len(pattern) and pattern[pos].isspace():
            pos += 1

    def word():
        nonlocal pos
        start = pos
        while pos < len(pattern) and (pattern[pos].isalnum() or pattern[pos] in "_="):
            pos += 1
        if start == pos:
            raise PatternError("name expected at %d" % start)
        return pattern[start:pos]

    def sequence(nested):
        nonlocal pos
        while pos < len(pattern):
            c = pattern[pos]
            if c == "}":
                if not nested:
                    raise PatternError("unbalanced '}' at %d" % pos)
                return
            if c == "{":
                pos += 1
                argument()
            else:
                pos += 1
        if nested:
            raise PatternError("unterminated case")

    def argument():
        nonlocal pos
        skip_ws()
        name = word()
        if name not in params:
            raise PatternError("unknown parameter '%s'" % name)
        used.append(name)
        skip_ws()
        if pos < len(pattern) and pattern[pos] == "}":
            pos += 1
            return
        if pos >= len(pattern) or pattern[pos] != ",":
            raise PatternError("',' or '}' expected after '%s'" % name)
        pos += 1
        skip_ws()
        kind = word()
        if kind not in ("select", "plural"):
            raise PatternError("unknown argument kind '%s'" % kind)
        if kind == "plural" and params[name] != "int":
            raise PatternError("plural on non-integer parameter '%s'" % name)
        skip_ws()
        if pos >= len(pattern) or pattern[pos] != ",":
            raise PatternError("',' expected after '%s'" % kind)
        pos += 1
        cases = set()
        while True:
            skip_ws()
            if pos < len(pattern) and pattern[pos] == "}":
                pos += 1
                break
            case = word()
            if kind == "plural" and case not in PLURAL_FORMS:
                raise PatternError("unknown plural form '%s'" % case)
            if case in cases:
                raise PatternError("duplicate case '%s'" % case)
            cases.add(case)
            skip_ws()
            if pos >= len(pattern) or pattern[pos] != "{":
                raise PatternError("'{' expected after case '%s'" % case)
            pos += 1
            sequence(True)
            pos += 1  # the closing brace of the case
        if "other" not in cases:
            raise PatternError("The 'other' case must be specified")

    sequence(False)
    return used


def cpp_string(text):
    out = []
    for b in text.encode("utf-8"):
        if b == 0x5C:
            out.append("\\\\")
        elif b == 0x22:
            out.append('\\"')
        elif b == 0x0A:
            out.append("\\n")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def load(path):
    with open(path, encoding="utf-8") as f:
        table = json.load(f)
    language = os.path.splitext(os.path.basename(path))[0]
    if table.get("@@locale") != language:
        raise SystemExit("%s: \"@@locale\" must be \"%s\"" % (path, language))
    return language, table


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    out_dir = os.path.join(sys.argv[1], "l10n")
    languages = [load(p) for p in sys.argv[2:]]
    if languages[0][0] != "en":
        raise SystemExit("the English table must come first")
    english = languages[0][1]
    errors = []

    keys = []  # (name, [(param, type)], translated)
    for key, text in english.items():
        if key.startswith("@"):
            continue
        if not KEY_RE.match(key):
            errors.append("en: invalid key '%s'" % key)
            continue
        if not isinstance(text, str):
            errors.append("en: %s: text expected" % key)
            continue
        meta = english.get("@" + key, {})
        params = [(p["name"], p["type"]) for p in meta.get("params", [])]
        if len(params) > MAX_PARAMS:
            errors.append("en: %s: more than %d parameters" % (key, MAX_PARAMS))
        for name, ptype in params:
            if ptype not in PARAM_TYPES:
                errors.append("en: %s: unknown parameter type '%s'" % (key, ptype))
        keys.append((key, params, meta.get("translated", True)))
    for meta_key in english:
        if meta_key.startswith("@") and meta_key != "@@locale" and meta_key[1:] not in english:
            errors.append("en: metadata for unknown key '%s'" % meta_key[1:])

    names = {k for k, _, _ in keys}
    for language, table in languages:
        for key in table:
            if key.startswith("@"):
                if language != "en" and key != "@@locale":
                    errors.append("%s: metadata belongs in en.json only ('%s')" % (language, key))
                continue
            if key not in names:
                errors.append("%s: key '%s' is not in en.json" % (language, key))
        for key, params, translated in keys:
            text = table.get(key)
            if text is None:
                if translated:
                    errors.append("%s: missing text for '%s'" % (language, key))
                continue
            if language != "en" and not translated:
                errors.append("%s: '%s' is marked untranslated in en.json" % (language, key))
            if not isinstance(text, str):
                errors.append("%s: %s: text expected" % (language, key))
                continue
            if params:
                try:
                    used = check_pattern(text, dict(params))
                except PatternError as e:
                    errors.append("%s: %s: %s" % (language, key, e))
                    continue
                for name, _ in params:
                    if name not in used:
                        errors.append("%s: %s: parameter '%s' is not used" % (language, key, name))
    if errors:
        raise SystemExit("text tables are inconsistent:\n  " + "\n  ".join(errors))

    os.makedirs(out_dir, exist_ok=True)
    inc, acc, data = [], [], []
    inc.append("// Generated from src/core/l10n/data by generate_texts.py. Do not edit.")
    acc.append("// Generated from src/core/l10n/data by generate_texts.py. Do not edit.")
    acc.append('#include "l10n/s.h"\n')
    for index, (key, params, _) in enumerate(keys):
        signature = ", ".join("%s %s" % (PARAM_TYPES[t], n) for n, t in params)
        inc.append("std::string %s(%s) const;" % (accessor_name(key), signature))
        if params:
            args = ", ".join(ARG_EXPR[t].format(n) for n, t in params)
            body = "return formatText(%d, {%s});" % (index, args)
        else:
            body = "return plainText(%d);" % index
        acc.append("std::string S::%s(%s) const { %s }" % (accessor_name(key), signature, body))

    data.append("// Generated from src/core/l10n/data by generate_texts.py. Do not edit.")
    data.append('#include "l10n/catalog.h"\n')
    data.append("namespace l10n::catalog {\nnamespace {\n")
    data.append("constexpr KeyInfo kKeys[] = {")
    for key, params, _ in keys:
        pnames = ", ".join(cpp_string(n) for n, _ in params)
        ptypes = "".join(t[0] for _, t in params)
        data.append("    {%s, %d, {%s}, %s}," % (cpp_string(key), len(params), pnames, cpp_string(ptypes)))
    data.append("};\n")
    for language, table in languages:
        data.append("const char* const kTexts_%s[] = {" % language)
        for key, _, _ in keys:
            text = table.get(key)
            data.append("    %s," % (cpp_string(text) if text is not None else "nullptr"))
        data.append("};\n")
    data.append("const char* const kLanguages[] = {%s};" % ", ".join(cpp_string(l) for l, _ in languages))
    data.append("const char* const* const kTables[] = {%s};\n" %
                ", ".join("kTexts_%s" % l for l, _ in languages))
    data.append("}  // namespace\n")
    data.append("std::size_t keyCount() { return %d; }" % len(keys))
    data.append("const KeyInfo& key(std::size_t index) { return kKeys[index]; }")
    data.append("std::size_t languageCount() { return %d; }" % len(languages))
    data.append("const char* languageName(std::size_t language) { return kLanguages[language]; }")
    data.append("const char* text(std::size_t language, std::size_t index) { return kTables[language][index]; }")
    data.append("\n}  // namespace l10n::catalog")

    def write(name, lines):
        path = os.path.join(out_dir, name)
        content = "\n".join(lines) + "\n"
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if f.read() == content:
                    return
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)

    write("s_accessors.inc", inc)
    write("s_accessors.cc", acc)
    write("catalog_data.cc", data)


if __name__ == "__main__":
    main()
