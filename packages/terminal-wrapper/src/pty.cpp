// placeholder: pty module
