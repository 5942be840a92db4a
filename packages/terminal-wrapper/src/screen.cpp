// placeholder: screen module
