// placeholder: throttle module
