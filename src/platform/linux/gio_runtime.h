// GLib and GIO opened at run time.
//
// Only the notices, the keyring's writes and a few diagnostics use them; a
// keep-online run that only reads the password does neither, and a library
// set that is not mapped costs it nothing (glib, gobject and gio with their
// constructors are about 5 ms of every start). Include this header after
// every GLib, GIO and libsecret header: from here on the GLib calls of the
// file go through the table below. Call gio_ready() before the first one.

#pragma once

#include <gio/gio.h>

namespace ronavi::platform::linux_backend {

// The list produces both the members of Gio and the lookups in the loader, so the two cannot drift
// apart. The redirecting defines at the end of this header are written by hand: a new function
// needs an entry here and a define there. One name that the installed library lacks empties the
// whole table, so an entry from a newer GLib switches off every user of it on older systems. The
// last entry ends in a backslash, so the empty line after it must stay, or the struct would become
// part of the macro.
#define RONAVI_GIO_FUNCTIONS(X) \
  X(g_bus_get) \
  X(g_bus_get_finish) \
  X(g_bus_get_sync) \
  X(g_cancellable_cancel) \
  X(g_cancellable_new) \
  X(g_clear_error) \
  X(g_dbus_address_escape_value) \
  X(g_dbus_connection_call) \
  X(g_dbus_connection_call_finish) \
  X(g_dbus_connection_call_sync) \
  X(g_dbus_connection_get_type) \
  X(g_dbus_connection_is_closed) \
  X(g_dbus_connection_new_for_address_sync) \
  X(g_dbus_connection_set_exit_on_close) \
  X(g_dbus_connection_signal_subscribe) \
  X(g_dbus_error_get_remote_error) \
  X(g_dbus_error_is_remote_error) \
  X(g_dbus_error_quark) \
  X(g_dbus_error_strip_remote_error) \
  X(g_dbus_proxy_get_object_path) \
  X(g_dbus_proxy_get_type) \
  X(g_error_free) \
  X(g_error_matches) \
  X(g_free) \
  X(g_io_error_quark) \
  X(g_hash_table_insert) \
  X(g_hash_table_lookup) \
  X(g_hash_table_new_full) \
  X(g_hash_table_unref) \
  X(g_list_free_full) \
  X(g_main_context_iteration) \
  X(g_main_context_new) \
  X(g_main_context_pop_thread_default) \
  X(g_main_context_push_thread_default) \
  X(g_main_context_unref) \
  X(g_main_loop_new) \
  X(g_main_loop_run) \
  X(g_markup_escape_text) \
  X(g_object_ref) \
  X(g_object_unref) \
  X(g_settings_get_child) \
  X(g_settings_get_string) \
  X(g_settings_new) \
  X(g_settings_schema_source_get_default) \
  X(g_settings_schema_source_lookup) \
  X(g_settings_schema_unref) \
  X(g_source_attach) \
  X(g_source_destroy) \
  X(g_source_set_callback) \
  X(g_source_unref) \
  X(g_str_equal) \
  X(g_str_hash) \
  X(g_strcmp0) \
  X(g_strdup) \
  X(g_timeout_source_new) \
  X(g_type_check_instance_cast) \
  X(g_utf8_validate) \
  X(g_variant_builder_add) \
  X(g_variant_builder_init) \
  X(g_variant_get) \
  X(g_variant_get_child) \
  X(g_variant_get_child_value) \
  X(g_variant_get_fixed_array) \
  X(g_variant_is_of_type) \
  X(g_variant_iter_free) \
  X(g_variant_iter_loop) \
  X(g_variant_lookup) \
  X(g_variant_lookup_value) \
  X(g_variant_n_children) \
  X(g_variant_new) \
  X(g_variant_new_fixed_array) \
  X(g_variant_new_string) \
  X(g_variant_type_checked_) \
  X(g_variant_unref) \

// A fresh Gio has null pointers and ok false, which is also what callers see after a failed load.
// ok becomes true only once every name has been resolved.
struct Gio {
// decltype takes the exact signature from the GLib headers, variable arguments included, without
// calling or linking to the function. The leading :: makes it name the global function and not the
// member being declared.
#define RONAVI_GIO_MEMBER(name) decltype(&::name) name = nullptr;
  RONAVI_GIO_FUNCTIONS(RONAVI_GIO_MEMBER)
#undef RONAVI_GIO_MEMBER
  bool ok = false;
};

// The table, loaded on first use; every entry is null when libgio cannot
// be opened or lacks one of them.
const Gio& gio();

// Whether the GLib calls of this header can be made.
inline bool gio_ready() { return gio().ok; }

}  // namespace ronavi::platform::linux_backend

// The loader itself names the real functions.
#ifndef RONAVI_GIO_LOADER
#define g_bus_get (::ronavi::platform::linux_backend::gio().g_bus_get)
// The name occurs again inside its own replacement, but the preprocessor does not expand a macro
// within itself, so the last part remains the plain member name. Each use goes through gio(),
// which loads the library the first time and afterwards returns the same table.
#define g_bus_get_finish (::ronavi::platform::linux_backend::gio().g_bus_get_finish)
#define g_bus_get_sync (::ronavi::platform::linux_backend::gio().g_bus_get_sync)
#define g_cancellable_cancel (::ronavi::platform::linux_backend::gio().g_cancellable_cancel)
#define g_cancellable_new (::ronavi::platform::linux_backend::gio().g_cancellable_new)
// Cleanup goes through the table as well. With a failed load even g_clear_error is a call through
// a null pointer, so error paths also have to stand behind gio_ready().
#define g_clear_error (::ronavi::platform::linux_backend::gio().g_clear_error)
#define g_dbus_address_escape_value (::ronavi::platform::linux_backend::gio().g_dbus_address_escape_value)
#define g_dbus_connection_call (::ronavi::platform::linux_backend::gio().g_dbus_connection_call)
#define g_dbus_connection_call_finish (::ronavi::platform::linux_backend::gio().g_dbus_connection_call_finish)
#define g_dbus_connection_call_sync (::ronavi::platform::linux_backend::gio().g_dbus_connection_call_sync)
// Seldom written out by callers: the cast macro G_DBUS_CONNECTION expands to this call and to
// g_type_check_instance_cast, so both need an entry.
#define g_dbus_connection_get_type (::ronavi::platform::linux_backend::gio().g_dbus_connection_get_type)
#define g_dbus_connection_is_closed (::ronavi::platform::linux_backend::gio().g_dbus_connection_is_closed)
#define g_dbus_connection_new_for_address_sync (::ronavi::platform::linux_backend::gio().g_dbus_connection_new_for_address_sync)
#define g_dbus_connection_set_exit_on_close (::ronavi::platform::linux_backend::gio().g_dbus_connection_set_exit_on_close)
#define g_dbus_connection_signal_subscribe (::ronavi::platform::linux_backend::gio().g_dbus_connection_signal_subscribe)
#define g_dbus_error_get_remote_error (::ronavi::platform::linux_backend::gio().g_dbus_error_get_remote_error)
#define g_dbus_error_is_remote_error (::ronavi::platform::linux_backend::gio().g_dbus_error_is_remote_error)
// G_DBUS_ERROR is a macro for this call, so comparing an error's domain with it already needs the
// loaded table.
#define g_dbus_error_quark (::ronavi::platform::linux_backend::gio().g_dbus_error_quark)
#define g_dbus_error_strip_remote_error (::ronavi::platform::linux_backend::gio().g_dbus_error_strip_remote_error)
#define g_dbus_proxy_get_object_path (::ronavi::platform::linux_backend::gio().g_dbus_proxy_get_object_path)
// Needed by the G_DBUS_PROXY cast in the same way as the connection type above.
#define g_dbus_proxy_get_type (::ronavi::platform::linux_backend::gio().g_dbus_proxy_get_type)
#define g_error_free (::ronavi::platform::linux_backend::gio().g_error_free)
#define g_error_matches (::ronavi::platform::linux_backend::gio().g_error_matches)
#define g_free (::ronavi::platform::linux_backend::gio().g_free)
// Stands behind G_IO_ERROR, as the D-Bus quark does behind G_DBUS_ERROR.
#define g_io_error_quark (::ronavi::platform::linux_backend::gio().g_io_error_quark)
#define g_hash_table_insert (::ronavi::platform::linux_backend::gio().g_hash_table_insert)
#define g_hash_table_lookup (::ronavi::platform::linux_backend::gio().g_hash_table_lookup)
// Its hash, equality and destroy arguments are function names without parentheses. The defines
// here take no parameters, so such names are replaced by table pointers too.
#define g_hash_table_new_full (::ronavi::platform::linux_backend::gio().g_hash_table_new_full)
#define g_hash_table_unref (::ronavi::platform::linux_backend::gio().g_hash_table_unref)
#define g_list_free_full (::ronavi::platform::linux_backend::gio().g_list_free_full)
#define g_main_context_iteration (::ronavi::platform::linux_backend::gio().g_main_context_iteration)
#define g_main_context_new (::ronavi::platform::linux_backend::gio().g_main_context_new)
#define g_main_context_pop_thread_default (::ronavi::platform::linux_backend::gio().g_main_context_pop_thread_default)
#define g_main_context_push_thread_default (::ronavi::platform::linux_backend::gio().g_main_context_push_thread_default)
#define g_main_context_unref (::ronavi::platform::linux_backend::gio().g_main_context_unref)
#define g_main_loop_new (::ronavi::platform::linux_backend::gio().g_main_loop_new)
#define g_main_loop_run (::ronavi::platform::linux_backend::gio().g_main_loop_run)
#define g_markup_escape_text (::ronavi::platform::linux_backend::gio().g_markup_escape_text)
#undef g_object_ref
// GLib may define this name as a macro with parameters, and a second, different definition is not
// allowed while the first stands, hence the #undef before it.
#define g_object_ref (::ronavi::platform::linux_backend::gio().g_object_ref)
#define g_object_unref (::ronavi::platform::linux_backend::gio().g_object_unref)
#define g_settings_get_child (::ronavi::platform::linux_backend::gio().g_settings_get_child)
#define g_settings_get_string (::ronavi::platform::linux_backend::gio().g_settings_get_string)
// GLib aborts the process when the schema is not installed, which is why the schema source lookup
// below is in the table: it can be asked first and returns null for an unknown schema.
#define g_settings_new (::ronavi::platform::linux_backend::gio().g_settings_new)
#define g_settings_schema_source_get_default (::ronavi::platform::linux_backend::gio().g_settings_schema_source_get_default)
#define g_settings_schema_source_lookup (::ronavi::platform::linux_backend::gio().g_settings_schema_source_lookup)
#define g_settings_schema_unref (::ronavi::platform::linux_backend::gio().g_settings_schema_unref)
#define g_source_attach (::ronavi::platform::linux_backend::gio().g_source_attach)
#define g_source_destroy (::ronavi::platform::linux_backend::gio().g_source_destroy)
#define g_source_set_callback (::ronavi::platform::linux_backend::gio().g_source_set_callback)
#define g_source_unref (::ronavi::platform::linux_backend::gio().g_source_unref)
#undef g_str_equal
// Has an #undef for the same reason as g_object_ref.
#define g_str_equal (::ronavi::platform::linux_backend::gio().g_str_equal)
#define g_str_hash (::ronavi::platform::linux_backend::gio().g_str_hash)
#define g_strcmp0 (::ronavi::platform::linux_backend::gio().g_strcmp0)
#define g_strdup (::ronavi::platform::linux_backend::gio().g_strdup)
#define g_timeout_source_new (::ronavi::platform::linux_backend::gio().g_timeout_source_new)
// The checked cast macros reach this function by name when they are expanded in the calling file,
// after these defines, so they are redirected without any change to the caller.
#define g_type_check_instance_cast (::ronavi::platform::linux_backend::gio().g_type_check_instance_cast)
#define g_utf8_validate (::ronavi::platform::linux_backend::gio().g_utf8_validate)
#define g_variant_builder_add (::ronavi::platform::linux_backend::gio().g_variant_builder_add)
#define g_variant_builder_init (::ronavi::platform::linux_backend::gio().g_variant_builder_init)
// The pointer type keeps the variable arguments, so a format string and its outputs are passed as
// in a direct call.
#define g_variant_get (::ronavi::platform::linux_backend::gio().g_variant_get)
#define g_variant_get_child (::ronavi::platform::linux_backend::gio().g_variant_get_child)
#define g_variant_get_child_value (::ronavi::platform::linux_backend::gio().g_variant_get_child_value)
#define g_variant_get_fixed_array (::ronavi::platform::linux_backend::gio().g_variant_get_fixed_array)
#define g_variant_is_of_type (::ronavi::platform::linux_backend::gio().g_variant_is_of_type)
#define g_variant_iter_free (::ronavi::platform::linux_backend::gio().g_variant_iter_free)
#define g_variant_iter_loop (::ronavi::platform::linux_backend::gio().g_variant_iter_loop)
#define g_variant_lookup (::ronavi::platform::linux_backend::gio().g_variant_lookup)
#define g_variant_lookup_value (::ronavi::platform::linux_backend::gio().g_variant_lookup_value)
#define g_variant_n_children (::ronavi::platform::linux_backend::gio().g_variant_n_children)
#define g_variant_new (::ronavi::platform::linux_backend::gio().g_variant_new)
#define g_variant_new_fixed_array (::ronavi::platform::linux_backend::gio().g_variant_new_fixed_array)
#define g_variant_new_string (::ronavi::platform::linux_backend::gio().g_variant_new_string)
// Not meant to be called directly: G_VARIANT_TYPE expands to it when GLib's cast checks are on.
#define g_variant_type_checked_ (::ronavi::platform::linux_backend::gio().g_variant_type_checked_)
// A GLib function without a define here still refers to the real symbol and would bring back the
// link to the library that this table avoids.
#define g_variant_unref (::ronavi::platform::linux_backend::gio().g_variant_unref)
#endif
