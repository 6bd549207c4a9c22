"""A scriptable HTTP double of the service for the client's tests (see server.py)."""
