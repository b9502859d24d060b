"""Modules of the v120 hardware generation."""
