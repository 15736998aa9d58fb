// Stand-in for quota: records its argument vector, NUL-separated, in the
// file named by $MOUNT_QUOTA_RECORD, so a test sees exactly what arrived.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    const char *record = std::getenv("MOUNT_QUOTA_RECORD");
    if (record == nullptr)
        return 99;
    std::FILE *out = std::fopen(record, "wb");
    if (out == nullptr)
        return 98;
    for (int i = 0; i < argc; i++)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    return std::fclose(out) == 0 ? 0 : 97;
}
