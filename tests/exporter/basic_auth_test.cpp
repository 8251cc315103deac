// SPDX-License-Identifier: BSD-2-Clause
// The decoy hash that unknown user names are checked against, the TLS
// priorities the server is given, and TLS material that does not load.
#include <gtest/gtest.h>

#include <cstring>
#include <gnutls/gnutls.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>
#if __has_include(<crypt.h>)
#include <crypt.h>
#else
#include <unistd.h>
#endif

#include "exporter/web/basic_auth.h"
#include "exporter/web/tls_policy.h"
#include "exporter/webconfig/webconfig.h"

namespace {

web_user user(const char* hash)
{
    web_user u{};
    strcpy(u.name, "u");
    strcpy(u.hash, hash);
    return u;
}

// Hashes in bcrypt's form; what passwords they hold does not matter here.
const char cost5[] = "$2y$05$TxPySFpQJtJfyKvaz4aVPOT1KPObZK0Re9S1WZfRqIcg3Db1.ZH/K";
const char cost12[] = "$2b$12$abcdefghijklmnopqrstuu5Y1YIuTwCK5Cx8xqxWQPRgFFbWOHfuy";
const char cost7a[] = "$2a$07$abcdefghijklmnopqrstuu8bG8hTTCqHfXPShVAoXuMQ8MHzR3gJK";

} // namespace

TEST(bcrypt_cost, forms)
{
    struct row {
        const char* hash;
        int cost;
    } rows[] = {
        {cost5, 5}, {cost12, 12}, {cost7a, 7},
        {"$2y$03$TxPySFpQJtJfyKvaz4aVPOT1KPObZK0Re9S1WZfRqIcg3Db1.ZH/K", -1},
        {"$2y$32$TxPySFpQJtJfyKvaz4aVPOT1KPObZK0Re9S1WZfRqIcg3Db1.ZH/K", -1},
        {"$2y$1x$TxPySFpQJtJfyKvaz4aVPOT1KPObZK0Re9S1WZfRqIcg3Db1.ZH/K", -1},
        {"$2x$05$TxPySFpQJtJfyKvaz4aVPOT1KPObZK0Re9S1WZfRqIcg3Db1.ZH/K", -1},
        {"$2y$05$TxPySFpQJtJfyKvaz4aVPOT1KPObZK0Re9S1WZfRqIcg3Db1.ZH/", -1},
        {"", -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(bcrypt_cost(r.hash), r.cost) << r.hash;
}

// The decoy costs what the costliest user does, so that a name nobody has
// takes as long as a wrong password; its salt is new each time, and crypt
// takes it as a hash of its own form.
TEST(decoy, cost_of_the_costliest_user)
{
    struct row {
        std::vector<web_user> users;
        const char* prefix;
        int cost;
    } rows[] = {
        {{user(cost5), user(cost12), user(cost7a)}, "$2b$12$", 12},
        {{user(cost7a), user(cost5)}, "$2a$07$", 7},
        {{user(cost5), user("not a hash")}, "$2y$05$", 5},
        {{}, "$2b$10$", 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.prefix);
        std::set<std::string> salts;
        for (int k = 0; k < 3; k++) {
            char decoy[64];
            ASSERT_TRUE(make_decoy(r.users.data(), r.users.size(), decoy, sizeof decoy));
            EXPECT_EQ(strlen(decoy), 60u);
            EXPECT_EQ(std::string(decoy, 7), r.prefix);
            EXPECT_EQ(bcrypt_cost(decoy), r.cost);
            salts.insert(std::string(decoy + 7, 22));
            if (bcrypt_cost(decoy) > 7)
                continue; // the costlier rounds are not run here
            crypt_data data{};
            const char* hashed = crypt_r("secret", decoy, &data);
            ASSERT_NE(hashed, nullptr);
            EXPECT_EQ(std::string(hashed, 29), std::string(decoy, 29));
            EXPECT_STRNE(hashed, decoy);
        }
        EXPECT_EQ(salts.size(), 3u);
    }
    char small[60];
    EXPECT_FALSE(make_decoy(nullptr, 0, small, sizeof small));
}

// Whatever versions the configuration allows, the server offers only
// forward-secret key exchange with AEAD ciphers.
TEST(tls_priorities, ecdhe_and_aead_only)
{
    for (int low = 0; low <= 3; low++)
        for (int high = low; high <= 3; high++) {
            SCOPED_TRACE(std::to_string(low) + " to " + std::to_string(high));
            char text[tls_priorities_size];
            ASSERT_TRUE(tls_priorities(low, high, text, sizeof text));
            EXPECT_NE(strstr(text, "%SERVER_PRECEDENCE"), nullptr) << text;
            gnutls_priority_t priority;
            const char* error = nullptr;
            ASSERT_EQ(gnutls_priority_init(&priority, text, &error), 0) << text << ": " << error;
            int suites = 0;
            unsigned index;
            for (unsigned k = 0; gnutls_priority_get_cipher_suite_index(priority, k, &index)
                                 != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE;
                 k++) {
                unsigned char id[2];
                gnutls_kx_algorithm_t kx;
                gnutls_cipher_algorithm_t cipher;
                gnutls_mac_algorithm_t mac;
                gnutls_protocol_t version;
                const char* name = gnutls_cipher_suite_info(index, id, &kx, &cipher, &mac, &version);
                if (name == nullptr)
                    continue; // not a suite of the versions asked for
                suites++;
                EXPECT_TRUE(kx == GNUTLS_KX_ECDHE_RSA || kx == GNUTLS_KX_ECDHE_ECDSA
                            || kx == GNUTLS_KX_UNKNOWN) // TLS 1.3 names none
                    << name;
                EXPECT_TRUE(cipher == GNUTLS_CIPHER_AES_128_GCM || cipher == GNUTLS_CIPHER_AES_256_GCM
                            || cipher == GNUTLS_CIPHER_CHACHA20_POLY1305)
                    << name;
                EXPECT_EQ(mac, GNUTLS_MAC_AEAD) << name;
                // The least version a suite needs: TLS 1.0 and 1.1 are left none.
                EXPECT_GE(version, GNUTLS_TLS1_2) << name;
            }
            EXPECT_GT(suites, 0) << text;
            gnutls_priority_deinit(priority);
        }
    char small[40];
    EXPECT_FALSE(tls_priorities(2, 3, small, sizeof small));
}

// A certificate whose text decodes but whose content does not parse (a line of
// it left out) is refused, like one whose text does not decode, without
// GnuTLS keeping memory of its own at each reading: under LeakSanitizer, this
// program then ends without a leak.
TEST(web_config, certificate_that_does_not_parse)
{
    char folder[] = "/tmp/volscan-web-config-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/web.yml";
    const char text[] =
        "tls_server_config:\n"
        "  cert: |\n"
        "    -----BEGIN CERTIFICATE-----\n"
        "    MIIBdTCCARugAwIBAgIUA0wfoeUMmFNw+7IxWhOyYO/KiEgwCgYIKoZIzj0EAwIw\n"
        "    DzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMTEwNzU1MjRaGA8yMTI2MTExNzA3NTUy\n"
        "    NFowDzENMAsGA1UEAwwEZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABBoY\n"
        "    gHB/wM+1yGI1xo0z+3ajUzBRMB0GA1UdDgQWBBQS7PzNa0w+n8JaI8Fpp1ImR33/\n"
        "    xzAfBgNVHSMEGDAWgBQS7PzNa0w+n8JaI8Fpp1ImR33/xzAPBgNVHRMBAf8EBTAD\n"
        "    AQH/MAoGCCqGSM49BAMCA0gAMEUCIQCNK2IJqfeH9mvNdHYgbm/oqw38p9nWjZes\n"
        "    112/d5qhWQIgSIMCI4feiQy9VeWD9HFgYIy6UW1+Wanu1iaxPqYH4tM=\n"
        "    -----END CERTIFICATE-----\n"
        "  key: |\n"
        "    -----BEGIN PRIVATE KEY-----\n"
        "    MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgQSj0Ej1Atv2+tnOr\n"
        "    wZCeNUl8X4CL/lgEMMO70bP5MSahRANCAAQaGCCSmYYIOszDA81025gThBPqyx4d\n"
        "    ZZPbFToMbFZy5IBP7xoms5LyTVGx34C9XdauwYBwf8DPtchiNcaNM/t2\n"
        "    -----END PRIVATE KEY-----\n"
        ;
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(text, file);
    fclose(file);
    for (int k = 0; k < 3; k++) {
        web_config config{};
        config_watch seen{};
        char error[8192] = "";
        EXPECT_FALSE(read_web_config(path.c_str(), nullptr, &config, &seen, error, sizeof error));
        std::string expected = path + ": the TLS certificate and key do not load: ";
        EXPECT_EQ(std::string(error).substr(0, expected.size()), expected);
    }
    unlink(path.c_str());
    rmdir(folder);
}
