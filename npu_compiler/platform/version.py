"""Stands in for the package's outside VERSION."""

VERSION = "0.1.0"
