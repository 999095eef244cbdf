// The exposition format's writer; see prometheus.h.
#include "limits/prometheus.h"

#include <cinttypes>

#include "textfmt.h"

void write_prom_family(FILE *out, const char *name, const char *help, const char *type) {
    fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Reads the bytes as unsigned char, since where char is signed a byte from 0x80 up would be
// negative and fall into the control byte case.
void write_prom_label_value(FILE *out, const char *text, bool from_radio) {
    for (const auto *s = reinterpret_cast<const unsigned char *>(text); *s != 0; s++) {
        char utf8[2];
        if (*s == '\\' || *s == '"') {
            fputc('\\', out);
            fputc(*s, out);
        } else if (*s == '\n') {
            fputs("\\n", out);
        } else if (*s < 0x20 || *s == 0x7F) {
            fputc('.', out);
        } else if (*s >= 0x80 && from_radio) {
            // Two bytes of buffer are enough: Latin-1 0x80 to 0xFF takes exactly two in UTF-8, so
            // 0xE9 becomes C3 A9. The returned end pointer less the start gives the length.
            fwrite(utf8, 1, static_cast<size_t>(textfmt::put_utf8_of_latin1(utf8, *s) - utf8), out);
        } else {
            fputc(*s, out);
        }
    }
}

void write_prom_sample(FILE *out, const char *name, const prom_label *labels, int32_t count,
                       int64_t value) {
    fputs(name, out);
    // sep also records whether a label was written: it stays "{" until the first one. With no
    // labels, or only null values, the sample gets no braces at all, as in "name 42".
    const char *sep = "{";
    for (int32_t i = 0; i < count; i++) {
        if (labels[i].value == nullptr) {
            continue;
        }
        fprintf(out, "%s%s=\"", sep, labels[i].name);
        write_prom_label_value(out, labels[i].value, labels[i].from_radio);
        fputc('"', out);
        sep = ",";
    }
    fprintf(out, "%s %" PRId64 "\n", sep[0] == ',' ? "}" : "", value);
}
