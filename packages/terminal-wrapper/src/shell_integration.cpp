// placeholder: shell_integration module
