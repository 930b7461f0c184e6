#!/nonexistent/interpreter
# Cannot be started: its interpreter does not exist.
