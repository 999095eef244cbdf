// What a writer of a stdio stream writes, caught in memory as a string.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs write on a memory stream and returns everything it put there.
template <typename Write>
std::string written_by(Write write) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    write(out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}
