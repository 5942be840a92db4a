/* The `windows` file shipped beside the addon: a shared library with no code,
 * no exported symbols and no module entry point. It takes no part in what the
 * addon does; this translation unit is deliberately empty. */
