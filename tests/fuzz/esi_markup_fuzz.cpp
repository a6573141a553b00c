// Cuts the input as the body of a response whose Surrogate-Control asks for
// parsing. A refusal is fine; a success must account for every byte: the data
// elements lie inside the body, in order, and their lengths add up to the size.
#include <cstdint>
#include <cstdlib>

#include "esi/esiResponse.h"
#include "esi_fuzz_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    esifuzz::init();
    if (size > (1u << 20)) return 0;
    EsiResponse* response = esiResponseNew();
    if (response == nullptr) return 0;
    esiResponseSetControl(response, esiControlCreate(response, "content=\"ESI/1.0\""));
    if (esiResponseSetBody(response, reinterpret_cast<const char*>(data), (int32_t)size) != 0)
        abort();
    if (esiResponseProcessBody(response) == 0) {
        const char* body = response->body->bytes;
        const char* next = body;
        int64_t total = 0;
        for (EsiListEle* e = esiListGetHead(response->elements); e != nullptr;
             e = esiListGetNext(e)) {
            auto* ele = static_cast<EsiResponseEle*>(esiListGetObj(e));
            if (ele->type == ESI_ELE_DATA) {
                if (ele->data < next || ele->length <= 0 || ele->data + ele->length > body + size)
                    abort();
                next = ele->data + ele->length;
                total += ele->length;
            } else if (ele->src == nullptr || esiUrlGetFull(ele->src) == nullptr) {
                abort();
            } else {
                // an include URL never carries a byte that could split a request line
                for (const char* p = esiUrlGetFull(ele->src); *p != '\0'; ++p)
                    if ((unsigned char)*p <= 0x20 || (unsigned char)*p >= 0x7F) abort();
            }
        }
        if (total != esiResponseGetSize(response) || total != esiResponseGetContentLength(response))
            abort();
    }
    esiResponseDecr(response);
    return 0;
}
