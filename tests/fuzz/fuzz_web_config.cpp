// SPDX-License-Identifier: BSD-2-Clause
// A whole --web.config.file, read by read_web_config. The file is the input,
// served from memory as /fuzz/web.yml; the files it may name beside it are
// cert.pem and ca.pem (a self-signed certificate) and key.pem (its key), and
// no other file exists: nothing is read from the disk. A configuration taken
// holds only what the server can honour; one refused says why, and keeps
// nothing.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exporter/webconfig/webconfig.h"

// A test certificate, made for this target alone.
static const char certificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdTCCARugAwIBAgIUA0wfoeUMmFNw+7IxWhOyYO/KiEgwCgYIKoZIzj0EAwIw\n"
    "DzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMTEwNzU1MjRaGA8yMTI2MTExNzA3NTUy\n"
    "NFowDzENMAsGA1UEAwwEZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABBoY\n"
    "IJKZhgg6zMMDzXTbmBOEE+rLHh1lk9sVOgxsVnLkgE/vGiazkvJNUbHfgL1d1q7B\n"
    "gHB/wM+1yGI1xo0z+3ajUzBRMB0GA1UdDgQWBBQS7PzNa0w+n8JaI8Fpp1ImR33/\n"
    "xzAfBgNVHSMEGDAWgBQS7PzNa0w+n8JaI8Fpp1ImR33/xzAPBgNVHRMBAf8EBTAD\n"
    "AQH/MAoGCCqGSM49BAMCA0gAMEUCIQCNK2IJqfeH9mvNdHYgbm/oqw38p9nWjZes\n"
    "112/d5qhWQIgSIMCI4feiQy9VeWD9HFgYIy6UW1+Wanu1iaxPqYH4tM=\n"
    "-----END CERTIFICATE-----\n"
    ;

static const char private_key[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgQSj0Ej1Atv2+tnOr\n"
    "wZCeNUl8X4CL/lgEMMO70bP5MSahRANCAAQaGCCSmYYIOszDA81025gThBPqyx4d\n"
    "ZZPbFToMbFZy5IBP7xoms5LyTVGx34C9XdauwYBwf8DPtchiNcaNM/t2\n"
    "-----END PRIVATE KEY-----\n"
    ;

static const char config_path[] = "/fuzz/web.yml";
static const uint8_t* input;
static size_t input_size;

// The files of the web configuration, from memory.
char* read_config_file(const char* path, size_t limit, file_mark* mark, char* error,
                       size_t error_size)
{
    *mark = file_mark{};
    const char* text = nullptr;
    size_t length = 0;
    if (strcmp(path, config_path) == 0) {
        text = reinterpret_cast<const char*>(input);
        length = input_size;
    } else if (strcmp(path, "/fuzz/cert.pem") == 0 || strcmp(path, "/fuzz/ca.pem") == 0) {
        text = certificate;
        length = sizeof certificate - 1;
    } else if (strcmp(path, "/fuzz/key.pem") == 0) {
        text = private_key;
        length = sizeof private_key - 1;
    }
    if (text == nullptr) {
        snprintf(error, error_size, "cannot read %s: %s", path, strerror(ENOENT));
        errno = ENOENT;
        return nullptr;
    }
    mark->exists = true;
    mark->size = static_cast<off_t>(length);
    if (length > limit) {
        snprintf(error, error_size, "cannot read %s: larger than %zu KiB", path, limit / 1024);
        errno = EFBIG;
        return nullptr;
    }
    char* copy = static_cast<char*>(malloc(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

static void fail(const char* what, const char* detail)
{
    fprintf(stderr, "read_web_config: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    abort();
}

static bool is_bcrypt(const char* hash)
{
    return strlen(hash) == 60 && hash[0] == '$' && hash[1] == '2' && hash[2] != '\0'
        && strchr("aby", hash[2]) != nullptr && hash[3] == '$';
}

static void check_taken(const web_config& config)
{
    if (config.user_count > most_users || (config.user_count > 0 && config.users == nullptr))
        fail("users beyond the bound", nullptr);
    for (size_t i = 0; i < config.user_count; i++) {
        const web_user& user = config.users[i];
        if (memchr(user.name, '\0', sizeof user.name) == nullptr || user.name[0] == '\0'
            || strchr(user.name, ':') != nullptr)
            fail("a user name that cannot be checked", user.name);
        if (memchr(user.hash, '\0', sizeof user.hash) == nullptr || !is_bcrypt(user.hash))
            fail("a password that is not a bcrypt hash", user.name);
        for (size_t j = 0; j < i; j++)
            if (strcmp(config.users[j].name, user.name) == 0)
                fail("a user twice", user.name);
    }
    for (int k = 0; k < header_count; k++)
        if (config.headers[k] != nullptr && strpbrk(config.headers[k], "\r\n") != nullptr)
            fail("a header holding a line break", web_header_names[k]);
    if (config.tls) {
        if (config.cert == nullptr || config.key == nullptr)
            fail("TLS without a certificate and key", nullptr);
        if (config.min_version < 0 || config.min_version > config.max_version
            || config.max_version > 3)
            fail("TLS versions out of order", nullptr);
        if (config.client_auth < no_client_cert || config.client_auth > require_and_verify)
            fail("an unknown client_auth_type", nullptr);
        if ((config.client_auth != no_client_cert) != (config.client_ca != nullptr))
            fail("client CAs without their policy, or a policy without CAs", nullptr);
    } else if (config.cert != nullptr || config.key != nullptr || config.client_ca != nullptr)
        fail("TLS material without TLS", nullptr);
    for (const char* path : config.paths)
        if (memchr(path, '\0', 4096) == nullptr)
            fail("a path without its end", nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > most_file_bytes + 1)
        return 0;
    input = data;
    input_size = size;
    web_config config{};
    config_watch seen;
    char error[4096];
    memset(error, 0, sizeof error);
    if (read_web_config(config_path, "nobody", &config, &seen, error, sizeof error)) {
        check_taken(config);
        free_config(&config);
    } else {
        if (strncmp(error, config_path, strlen(config_path)) != 0)
            fail("a refusal that does not name the file", error);
        if (config.users != nullptr || config.cert != nullptr || config.key != nullptr)
            fail("a refused configuration that was kept", error);
    }
    if (strcmp(seen.paths[config_file], config_path) != 0)
        fail("the file itself is not among the files watched", seen.paths[config_file]);
    return 0;
}
