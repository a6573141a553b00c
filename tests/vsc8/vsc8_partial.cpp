// A toolkit library that lacks one required operation (vsc_attribute_get_cert_info),
// for the loader's test: every operation here only fails.
extern "C" {
#define VSC8_PARTIAL(name)                              \
    __attribute__((visibility("default"))) int name() { \
        return 401;                                     \
    }
VSC8_PARTIAL(vsc_environment_open)
VSC8_PARTIAL(vsc_environment_close)
VSC8_PARTIAL(vsc_environment_init)
VSC8_PARTIAL(vsc_secure_soc_open)
VSC8_PARTIAL(vsc_secure_soc_init)
VSC8_PARTIAL(vsc_secure_soc_close)
VSC8_PARTIAL(vsc_secure_soc_read)
VSC8_PARTIAL(vsc_secure_soc_write)
VSC8_PARTIAL(vsc_attribute_set_numeric_value)
VSC8_PARTIAL(vsc_attribute_get_numeric_value)
VSC8_PARTIAL(vsc_attribute_set_buffer)
VSC8_PARTIAL(vsc_attribute_get_buffer)
VSC8_PARTIAL(vsc_strerror)
VSC8_PARTIAL(vsc_attribute_set_callback)
VSC8_PARTIAL(vsc_attribute_set_enum)
}
