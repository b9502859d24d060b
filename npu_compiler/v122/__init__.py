"""Modules of the v122 hardware generation."""
